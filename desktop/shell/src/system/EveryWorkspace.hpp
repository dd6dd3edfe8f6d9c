#pragma once

// Keeps a window on every workspace (virtual desktop) of the X display: the sticky state and the
// all-desktops number, written as the window is shown and asked of the window manager once mapped.
// Used for the caption windows and the shortcut feedback panel. Main thread only.

class QWindow;

namespace TavikDesktop {

// From now on, every time `window` is shown; at once when it is visible. Once per window.
void showOnEveryWorkspace(QWindow* window);

} // namespace TavikDesktop
