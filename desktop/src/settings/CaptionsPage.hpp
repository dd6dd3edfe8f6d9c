#pragma once

// The captions page without the toolkit: the choices and measures of its rows, the bindings between
// its controls and the settings view's copy of the caption appearance, its restore actions and the
// press-and-hold preview. Every write goes through the settings view, which applies it at once.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "settings/NumericPresetControl.hpp"
#include "settings/SettingsChoicePicker.hpp"
#include "settings/SettingsView.hpp"

namespace TavikDesktop {

struct CaptionsPage {
    // Low enough that the whole page fits a 720-point screen, below a title bar, with the window's
    // top edge 40 points down: the window never has to move up for this page.
    static constexpr double previewHeight = 140;
    static constexpr int previewRed = 100, previewGreen = 116, previewBlue = 128;
    static constexpr double holdButtonInset = 12;
    static constexpr double holdButtonHeight = 28;
    static constexpr double groupPadding = 12;
    static constexpr double blockSpacing = 14;
    static constexpr double opacitySliderWidth = 180;
    static constexpr double opacityLabelWidth = 36;
    static constexpr double maximumOpacity = 0.9;
    static constexpr double unsetFontSize = 18;
    static constexpr std::int64_t historyLower = 1, historyUpper = 200;

    // 140 points for English, 110 for any other interface language.
    static double holdButtonWidth(const DesktopLocalization& localization);

    static std::vector<SettingsChoice> modeChoices(const DesktopLocalization& localization);
    static std::vector<SettingsChoice> lineSpacingChoices(const DesktopLocalization& localization);
    // 3, 5 and 8 seconds and "never" (0), each value written as its whole number of seconds.
    static std::vector<SettingsChoice> lingerChoices(const DesktopLocalization& localization);
    static std::string lingerValue(double seconds);
    static double lingerSeconds(const std::string& value);

    static NumericPresetControl historyControl(const DesktopLocalization& localization);
    // "65%": the opacity as a whole percentage, halves away from zero.
    static std::string opacityText(double opacity);
    // A size that is not stored shows as 18.
    static double fontSize(const std::optional<double>& stored) { return stored.value_or(unsetFontSize); }

    // The restore menu: "settings.reset_fonts" clears both sizes (one change each),
    // "captions.reset_display" writes the default appearance whole, "overlay.reset" moves the
    // overlay back without touching the preferences.
    static void resetFonts(SettingsView& view);
    static void resetDisplay(SettingsView& view);
    static void resetOverlay(SettingsView& view);
};

} // namespace TavikDesktop
