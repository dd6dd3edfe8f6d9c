/*
 * Picks the page paddings and the light or dark grey level from plain inputs.
 */
#include "settings/SettingsBlocks.hpp"

namespace TavikDesktop {

// Sides not set here keep their defaults, so captions gets 16, 20 and 24 horizontally.
SettingsPageFrame SettingsPageFrame::forPage(SettingsPage page) {
    SettingsPageFrame frame;
    if (page == SettingsPage::captions) {
        frame.top = 16;
        frame.bottom = 20;
    } else if (page == SettingsPage::about) {
        frame.top = 40;
    }
    return frame;
}

double settingsCardWhite(bool darkAppearance) noexcept { return darkAppearance ? 0.18 : 0.95; }

bool isDarkAppearance(double windowLightness) noexcept { return windowLightness < 0.5; }

} // namespace TavikDesktop
