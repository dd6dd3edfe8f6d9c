#pragma once

// The system's requests the desktop reacts to: SIGTERM and SIGINT (quit) and logind's sleep and
// wake (stop the session). Delivered on the Qt main loop.

#include <QDBusConnection>
#include <QObject>
#include <functional>
#include <memory>

namespace TavikDesktop {

struct SystemEventHandlers {
    std::function<void()> quit;
    std::function<void()> sleepOrWake;
};

// Installs the handlers once per process; later calls replace the handlers only. SIGTERM and SIGINT
// are taken over only while they have their default disposition: a handler the application
// installed stays, and the application quits its own way. A second signal while the first is being
// served ends the process at once. Without a system bus (or logind) sleep and wake are not reported.
void installSystemEvents(SystemEventHandlers handlers);

// Calls `handler` on logind's PrepareForSleep (before sleep and after wake) on `bus` while the
// returned object lives; none when the bus is not connected.
std::unique_ptr<QObject> watchSleep(QDBusConnection bus, std::function<void()> handler);

} // namespace TavikDesktop
