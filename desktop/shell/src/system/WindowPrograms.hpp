#pragma once

// The programs that show a window on the X display: the clients the window manager lists
// (_NET_CLIENT_LIST), or without one the mapped top-level windows, each by the program of the
// process that owns it (_NET_WM_PID). Empty without a display.

#include <set>
#include <string>

namespace TavikDesktop {

std::set<std::string> windowPrograms();

} // namespace TavikDesktop
