#pragma once

// The measures and colours every settings page shares: the page frame's paddings, titled groups
// drawn as cards, setting rows (title at the leading edge, control at the trailing edge), the help
// button's popover and the note text. Plain values; the widgets lay the pages out from them.

#include "settings/SettingsNavigation.hpp"

namespace TavikDesktop {

struct SettingsPageFrame {
    double top = 24, bottom = 40, horizontal = 24;
    double spacing = 20; // between the page content and the issue footer

    static SettingsPageFrame forPage(SettingsPage page);
};

struct SettingsBlockMetrics {
    static constexpr double groupSpacing = 8;      // title line to card
    static constexpr double titleInset = 4;        // title line, leading and trailing
    static constexpr double rowSpacing = 12;       // rows inside a card
    static constexpr double pageContentPadding = 14;
    static constexpr double cornerRadius = 10;
    static constexpr double borderWidth = 1;
    static constexpr double borderOpacity = 0.09;  // of the primary foreground colour
    static constexpr double rowMinimumHeight = 28;
    static constexpr double rowMinimumSpacer = 12; // between a row's title and its control
    static constexpr double helpPopoverWidth = 300;
    static constexpr double helpPopoverPadding = 16;
    static constexpr double noteLineSpacing = 2;
};

// The card's grey level (alpha 1): 0.18 in a dark appearance, 0.95 in any other.
double settingsCardWhite(bool darkAppearance) noexcept;
// An appearance is dark when its window background is darker than mid-grey (lightness 0...1).
bool isDarkAppearance(double windowLightness) noexcept;

// The help button's popover: a click toggles it, dismissing it closes it.
class SettingsHelpState {
public:
    bool showing() const noexcept { return showing_; }
    void click() noexcept { showing_ = !showing_; }
    void dismissed() noexcept { showing_ = false; }

private:
    bool showing_ = false;
};

} // namespace TavikDesktop
