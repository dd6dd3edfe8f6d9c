#include "system/SystemEvents.hpp"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QObject>
#include <QSocketNotifier>
#include <atomic>
#include <csignal>
#include <fcntl.h>
#include <unistd.h>

namespace TavikDesktop {

namespace {

int signalPipe[2] = {-1, -1};
std::atomic<int> signalsSeen{0};
static_assert(std::atomic<int>::is_always_lock_free);

void onSignal(int signal) {
    // Only async-signal-safe work here: the main loop reads the pipe. A second request while the
    // first is being served ends the process at once, as the signal's default would.
    if (signalsSeen.fetch_add(1) > 0) {
        ::signal(signal, SIG_DFL);
        ::raise(signal);
        return;
    }
    const char byte = 1;
    [[maybe_unused]] auto written = ::write(signalPipe[1], &byte, 1);
}

// The application owns a handler it installed (or a signal it ignores); only a default disposition
// is taken over.
void takeOverIfDefault(int signal, const struct sigaction& action) {
    struct sigaction current {};
    if (::sigaction(signal, nullptr, &current) != 0 || current.sa_handler != SIG_DFL || (current.sa_flags & SA_SIGINFO)) return;
    ::sigaction(signal, &action, nullptr);
}

SystemEventHandlers& handlers() {
    static SystemEventHandlers stored;
    return stored;
}

class SleepListener : public QObject {
    Q_OBJECT
public:
    explicit SleepListener(std::function<void()> handler) : handler_(std::move(handler)) {}
public Q_SLOTS:
    void prepareForSleep(bool) {
        if (handler_) handler_();
    }

private:
    std::function<void()> handler_;
};

} // namespace

std::unique_ptr<QObject> watchSleep(QDBusConnection bus, std::function<void()> handler) {
    if (!bus.isConnected()) return nullptr;
    auto listener = std::make_unique<SleepListener>(std::move(handler));
    // Only logind itself: the signal's sender must own logind's name on the bus.
    if (!bus.connect("org.freedesktop.login1", "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
                     "PrepareForSleep", listener.get(), SLOT(prepareForSleep(bool))))
        return nullptr;
    return listener;
}

void installSystemEvents(SystemEventHandlers newHandlers) {
    handlers() = std::move(newHandlers);
    static bool installed = false;
    if (installed || !QCoreApplication::instance()) return;
    installed = true;

    if (::pipe2(signalPipe, O_CLOEXEC | O_NONBLOCK) == 0) {
        auto* notifier = new QSocketNotifier(signalPipe[0], QSocketNotifier::Read, QCoreApplication::instance());
        QObject::connect(notifier, &QSocketNotifier::activated, [] {
            char buffer[16];
            while (::read(signalPipe[0], buffer, sizeof buffer) > 0) {
            }
            if (handlers().quit) handlers().quit();
        });
        struct sigaction action {};
        action.sa_handler = onSignal;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_RESTART;
        takeOverIfDefault(SIGTERM, action);
        takeOverIfDefault(SIGINT, action);
    }

    auto sleep = watchSleep(QDBusConnection::systemBus(), [] {
        if (handlers().sleepOrWake) handlers().sleepOrWake();
    });
    if (sleep) sleep.release()->setParent(QCoreApplication::instance());
}

} // namespace TavikDesktop

#include "SystemEvents.moc"
