#pragma once

// The one JSON document the overlay application receives at each publication: interface texts,
// the captions as a delta, appearance, visibility, hover and drag state, selection colours, lane
// labels, the settings preview and the request to quit.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "preferences/AppPreferences.hpp"
#include "captions/CaptionTransport.hpp"
#include "localization/Localization.hpp"

namespace TavikDesktop {

struct DesktopAppearance {
    std::string mode;
    double originalFontSize = 18;
    double translationFontSize = 18;
    double opacity = 0.65;
    double lineHeight = 1.3;

    // From the stored appearance; `mode` replaces its mode when given. Unset sizes are 18; line
    // spacing "compact" is 1.15, "relaxed" 1.45, anything else 1.3.
    static DesktopAppearance from(const CaptionAppearance& appearance, const std::optional<std::string>& mode = std::nullopt);
    friend bool operator==(const DesktopAppearance&, const DesktopAppearance&) = default;
};

// Colours as 0xRRGGBBAA.
struct DesktopSelectionColors {
    std::uint32_t background = 0;
    std::uint32_t foreground = 0;

    // Each component in 0...1: round(min(c, 1) × 255), half away from zero; negative or NaN gives 0.
    static std::uint32_t pack(double red, double green, double blue, double alpha);
    friend bool operator==(const DesktopSelectionColors&, const DesktopSelectionColors&) = default;
};

// What the settings preview window shows.
struct DesktopPreview {
    DesktopAppearance appearance;
    std::vector<std::string> original;
    std::vector<std::string> translation; // empty without translation
    bool diarization = false;
    std::vector<std::string> sourceLabels;
    std::optional<std::string> notice;

    static DesktopPreview from(const AppPreferences& preferences, const DesktopLocalization& localization);
    // In the preferences' own interface language (with the process's preferred languages).
    static DesktopPreview from(const AppPreferences& preferences);
};

// Two sample lines for a locale ("zh-TW" in any spelling gives Traditional Chinese), English ones for
// a language without a sample of its own. The preview's translation has its target's or none.
std::vector<std::string> previewSampleLines(std::string_view locale);

struct DesktopMessage {
    std::uint64_t generation = 0;
    DesktopUIText uiText;
    std::optional<CaptionDelta> snapshot{};
    DesktopAppearance appearance;
    bool diarization = false;
    bool interacting = false;
    bool hovered = false;
    DesktopSelectionColors selectionColors{};
    bool visible = false;
    std::uint64_t visibilityRevision = 0;
    std::vector<std::string> sourceLabels{};
    DesktopPreview preview;
    bool previewActive = false;
    bool previewRequested = false;
    bool quit = false;
};

// Whether captions carry speaker styles: the stored configuration tells speakers apart, or a
// caption to show has speaker spans.
bool showsSpeakers(const AppPreferences& preferences, const std::vector<Caption>& captions);

// Compact JSON, snake_case keys, members in the document's order. Throws TavikServices::JsonError
// for a number that is not finite; nothing is sent then.
std::string encodeDesktopMessage(const DesktopMessage& message);

} // namespace TavikDesktop
