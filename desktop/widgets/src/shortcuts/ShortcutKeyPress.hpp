#pragma once

// A Qt key press in the terms of the global shortcuts: the X keysym and our modifier mask, for the
// shortcut recorder. Main thread.

#include "shortcuts/ShortcutRecorder.hpp"

class QKeyEvent;

namespace TavikDesktop {

// On X11 the keysym is the event's own; elsewhere (offscreen, Wayland) it is derived from the Qt
// key, and keys without an X equivalent give keysym 0, which the recorder ignores.
ShortcutRecorder::KeyPress shortcutKeyPress(const QKeyEvent& event);

} // namespace TavikDesktop
