/*
 * Checks how the desktop hears of sleep, wake and termination signals from the system. The sleep
 * test plays logind on a private bus and counts the reports that arrive while the Qt loop turns.
 * The signal test raises SIGINT in forked children, so that a deadly signal ends a child and not
 * the test run, and reads the outcome from the exit status. Signal handlers belong to the whole
 * process, so that test saves and restores them.
 */
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <functional>
#include <csignal>
#include <cstdlib>
#include <sys/wait.h>
#include <unistd.h>
#include <string>

#include "PrivateBus.hpp"
#include "test_support/QtApplication.hpp"
#include "system/SystemEvents.hpp"

using namespace TavikDesktop;

namespace {

using TavikDesktop::testing::PrivateBus;
using TavikDesktop::testing::waitFor;

void prepareForSleep(QDBusConnection& from, bool sleeping) {
    // A signal names no receiver; the bus delivers it to whoever subscribed and stamps it with the
    // sender's connection, which is how senders can be told apart.
    auto message = QDBusMessage::createSignal("/org/freedesktop/login1", "org.freedesktop.login1.Manager", "PrepareForSleep");
    message << sleeping;
    from.send(message);
}

TEST(SleepWatchTest, SleepAndWakeFromLogindAreReportedAndTheSameSignalFromAnyoneElseIsNot) {
    tavik::test_support::ensureQtApplication();
    if (!PrivateBus::available()) GTEST_SKIP() << "no dbus-daemon";
    PrivateBus bus;
    ASSERT_FALSE(bus.address.empty()) << bus.failure();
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
        // Sleep is waited for before wake is sent, so each report is tied to its own signal.
        EXPECT_TRUE(waitFor([&] { return reports >= 1; }));
        prepareForSleep(logind, false);
        EXPECT_TRUE(waitFor([&] { return reports >= 2; }));
        // The condition is never true, so this turns the loop for the full 300 ms. A report caused
        // by the other connection would make the count 3.
        waitFor([] { return false; }, 300); // anything else would arrive meanwhile
        EXPECT_EQ(reports, 2);

        // Dropping the handle is what ends the watch; the signal sent next must leave the count at
        // 2.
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

void applicationHandler(int) {}

sighandler_t handlerOf(int signal) {
    struct sigaction current {};
    ::sigaction(signal, nullptr, &current);
    return current.sa_handler;
}

// The status a child ends with after raising `signal` `times` times (a normal exit is 0).
int statusAfterRaising(int signal, int times) {
    const pid_t child = ::fork();
    if (child == 0) {
        // raise() returns only after a handler has run, so the signals are taken one after the
        // other. Under the default action the first would already end the child.
        for (int i = 0; i < times; ++i) ::raise(signal);
        ::_exit(0);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    return status;
}

// One test per process: the handlers are installed once.
TEST(SystemSignalsTest, HandlersTheApplicationInstalledStayAndASecondSignalEndsTheProcess) {
    tavik::test_support::ensureQtApplication();
    struct sigaction own {};
    own.sa_handler = applicationHandler;
    sigemptyset(&own.sa_mask);
    // SIGINT is set to its default before it is saved, so the test starts from a known state and
    // restores that same default at the end.
    struct sigaction savedTerm {}, savedInt {};
    ::sigaction(SIGTERM, &own, &savedTerm);
    ::signal(SIGINT, SIG_DFL);
    ::sigaction(SIGINT, nullptr, &savedInt);

    int quits = 0;
    installSystemEvents({.quit = [&] { ++quits; }, .sleepOrWake = {}});
    // SIGTERM had a handler of the application's own and keeps it; SIGINT was at its default and
    // gets a new one.
    EXPECT_EQ(handlerOf(SIGTERM), &applicationHandler);
    EXPECT_NE(handlerOf(SIGINT), SIG_DFL);

    struct Case {
        int times;
        // Raised once, the handler takes the signal and the child exits with 0. Raised twice, the
        // second SIGINT kills it, so WTERMSIG gives SIGINT.
        bool killed;
    } cases[] = {{1, false}, {2, true}};
    for (const auto& c : cases) {
        const int status = statusAfterRaising(SIGINT, c.times);
        EXPECT_EQ(WIFSIGNALED(status) && WTERMSIG(status) == SIGINT, c.killed) << c.times;
        if (!c.killed) {
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << c.times;
        }
    }
    // The children's first signals reached this process's main loop through the inherited pipe.
    EXPECT_TRUE(waitFor([&] { return quits >= 1; }));

    // The quit action above refers to the local quits, so it is replaced by empty actions before
    // that variable goes away.
    installSystemEvents({});
    ::sigaction(SIGTERM, &savedTerm, nullptr);
    ::sigaction(SIGINT, &savedInt, nullptr);
}

} // namespace
