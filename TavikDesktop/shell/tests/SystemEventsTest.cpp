#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QElapsedTimer>
#include <csignal>
#include <functional>
#include <cstdlib>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

#include "ShellTestSupport.hpp"
#include "SystemEvents.hpp"

extern char** environ;

using namespace TavikDesktop;

namespace {

// A message bus of the test's own, standing in for the system bus.
class PrivateBus {
public:
    PrivateBus() {
        int fds[2];
        if (::pipe(fds) != 0) return;
        const std::string fd = "--print-address=" + std::to_string(fds[1]);
        const char* argv[] = {"dbus-daemon", "--session", "--nofork", fd.c_str(), nullptr};
        if (posix_spawnp(&pid_, argv[0], nullptr, nullptr, const_cast<char* const*>(argv), environ) != 0) pid_ = -1;
        ::close(fds[1]);
        char c = 0;
        while (pid_ > 0 && ::read(fds[0], &c, 1) == 1 && c != '\n') address += c;
        ::close(fds[0]);
    }
    ~PrivateBus() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
    }
    PrivateBus(const PrivateBus&) = delete;
    PrivateBus& operator=(const PrivateBus&) = delete;

    static bool available() { return std::system("command -v dbus-daemon >/dev/null") == 0; }

    QDBusConnection connect(const char* name) const {
        return QDBusConnection::connectToBus(QString::fromStdString(address), QString::fromLatin1(name));
    }

    std::string address;

private:
    pid_t pid_ = -1;
};

void prepareForSleep(QDBusConnection& from, bool sleeping) {
    auto message = QDBusMessage::createSignal("/org/freedesktop/login1", "org.freedesktop.login1.Manager", "PrepareForSleep");
    message << sleeping;
    from.send(message);
}

bool waitFor(const std::function<bool()>& done, int milliseconds = 10000) {
    QElapsedTimer timer;
    timer.start();
    while (!done() && timer.elapsed() < milliseconds) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    return done();
}

TEST(SleepWatchTest, SleepAndWakeFromLogindAreReportedAndTheSameSignalFromAnyoneElseIsNot) {
    ensureGuiApplication();
    if (!PrivateBus::available()) GTEST_SKIP() << "no dbus-daemon";
    PrivateBus bus;
    ASSERT_FALSE(bus.address.empty());
    {
        auto desktop = bus.connect("desktop");
        auto logind = bus.connect("logind");
        auto other = bus.connect("other");
        ASSERT_TRUE(desktop.isConnected() && logind.isConnected() && other.isConnected());
        ASSERT_TRUE(logind.registerService("org.freedesktop.login1"));

        int reports = 0;
        auto watch = watchSleep(desktop, [&] { ++reports; });
        ASSERT_TRUE(watch);
        prepareForSleep(other, true); // anyone may send it; only logind's name counts
        prepareForSleep(logind, true);
        EXPECT_TRUE(waitFor([&] { return reports >= 1; }));
        prepareForSleep(logind, false);
        EXPECT_TRUE(waitFor([&] { return reports >= 2; }));
        waitFor([] { return false; }, 300); // anything else would arrive meanwhile
        EXPECT_EQ(reports, 2);

        watch.reset();
        prepareForSleep(logind, true);
        waitFor([] { return false; }, 300);
        EXPECT_EQ(reports, 2) << "no reports once the watch is gone";
        EXPECT_FALSE(watchSleep(QDBusConnection("not connected"), [] {}));
    }
    QDBusConnection::disconnectFromBus("desktop");
    QDBusConnection::disconnectFromBus("logind");
    QDBusConnection::disconnectFromBus("other");
}

} // namespace
