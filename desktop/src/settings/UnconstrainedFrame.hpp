#pragma once

// The caption preview window is placed exactly over its anchor in the settings window, also where
// that reaches past a screen edge. X11 window managers do not push a client-placed frame back on
// screen the way the original desktop's windows did, so nothing needs switching off on Linux: the
// call only records which window it was made for. Main thread only.

#include <optional>

#include "settings/SettingsInputModality.hpp"

namespace TavikDesktop {

// Records `window` as the one whose frame is left as set; each call replaces the previous one.
void installUnconstrainedFrame(SettingsWindowId window);
// The window recorded last, until it is forgotten.
std::optional<SettingsWindowId> unconstrainedWindow();
// The window is going away; forgets it when it is the recorded one.
void forgetUnconstrainedFrame(SettingsWindowId window);

} // namespace TavikDesktop
