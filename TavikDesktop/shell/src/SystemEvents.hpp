#pragma once

// The system's requests the desktop reacts to: SIGTERM and SIGINT (quit) and logind's sleep and
// wake (stop the session). Delivered on the Qt main loop.

#include <functional>

namespace TavikDesktop {

struct SystemEventHandlers {
    std::function<void()> quit;
    std::function<void()> sleepOrWake;
};

// Installs the handlers once per process; later calls replace the handlers only. Without a system
// bus (or logind) sleep and wake are not reported.
void installSystemEvents(SystemEventHandlers handlers);

} // namespace TavikDesktop
