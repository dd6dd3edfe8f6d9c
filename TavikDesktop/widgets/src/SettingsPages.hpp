#pragma once

// The pages this library builds for the settings window, and the standard set the desktop opens the
// window with. The general and languages pages come from their own builders.

#include "SettingsPageKit.hpp"

namespace TavikDesktop {

QWidget* buildShortcutsPage(SettingsViewBridge& bridge);
QWidget* buildAboutPage(SettingsViewBridge& bridge);
// Captions, shortcuts and about, with the given general and languages pages (empty when none).
SettingsPageBuilders standardSettingsPages(SettingsPageBuilder general = {}, SettingsPageBuilder languages = {});

} // namespace TavikDesktop
