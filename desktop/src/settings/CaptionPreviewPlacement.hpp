#pragma once

// Where the application's caption preview window goes while the captions page shows its preview
// area: exactly over the area, clipped to the part of it that the settings window shows, with a
// hole over the hold-preview button so that the button stays visible and clickable. Screen
// coordinates, origin top left. Plain values; the widgets measure and apply them.

#include <optional>

#include "settings/SettingsNavigation.hpp"

namespace TavikDesktop {

struct PreviewRect {
    double x = 0, y = 0, width = 0, height = 0;

    bool empty() const noexcept { return !(width > 0) || !(height > 0); }
    PreviewRect intersected(const PreviewRect& other) const noexcept;
    PreviewRect grown(double by) const noexcept { return {x - by, y - by, width + 2 * by, height + 2 * by}; }
    friend bool operator==(const PreviewRect&, const PreviewRect&) = default;
};

struct CaptionPreviewScene {
    bool windowVisible = false;   // the settings window is shown and not minimised
    bool transitioning = false;   // a page change is under way
    SettingsPage page = SettingsPage::general;
    PreviewRect anchor;           // the preview area
    std::optional<PreviewRect> viewport; // the visible page content; none when not in this window
    PreviewRect content;          // the window's content area below its toolbar
    std::optional<PreviewRect> holdButton; // none when hidden or in another window
    bool previewAttached = false; // the application has attached its preview window
};

struct CaptionPreviewPlacement {
    enum class Kind { hide, request, show };
    static constexpr double holeMargin = 4;

    Kind kind = Kind::hide;
    PreviewRect frame;                 // the preview window's frame: the whole preview area
    PreviewRect visible;               // the part shown
    std::optional<PreviewRect> hole;   // cut out of `visible` over the hold-preview button

    static CaptionPreviewPlacement place(const CaptionPreviewScene& scene);
    friend bool operator==(const CaptionPreviewPlacement&, const CaptionPreviewPlacement&) = default;
};

} // namespace TavikDesktop
