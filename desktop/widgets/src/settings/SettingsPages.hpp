#pragma once

// The pages this library builds for the settings window, and the standard set the desktop opens the
// window with.

#include "settings/SettingsGeneralPage.hpp"
#include "settings/SettingsPageKit.hpp"

namespace TavikDesktop {

QWidget* buildShortcutsPage(SettingsViewBridge& bridge);
QWidget* buildAboutPage(SettingsViewBridge& bridge);
// All five pages; the general page with the desktop's options (its update rows).
SettingsPageBuilders standardSettingsPages(GeneralPageOptions general = {});

} // namespace TavikDesktop
