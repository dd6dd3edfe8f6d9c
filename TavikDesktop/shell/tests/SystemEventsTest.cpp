/*
 * Checks on a private message bus that watchSleep reports logind's PrepareForSleep signal, for
 * sleep and wake alike, and only while the watch exists. One connection listens, one owns logind's
 * name and one sends the same signal without owning it. Signals arrive asynchronously, so the test
 * waits for expected reports and then lets a quiet period pass before it checks the exact count.
 */
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <functional>
#include <string>

#include "PrivateBus.hpp"
#include "ShellTestSupport.hpp"
#include "SystemEvents.hpp"

using namespace TavikDesktop;

namespace {

using TavikDesktop::testing::PrivateBus;
using TavikDesktop::testing::waitFor;

void prepareForSleep(QDBusConnection& from, bool sleeping) {
    auto message = QDBusMessage::createSignal("/org/freedesktop/login1", "org.freedesktop.login1.Manager", "PrepareForSleep");
    message << sleeping;
    from.send(message);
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
        // Owning this name is all that sets this connection apart from "other".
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
        // If the signal from "other" had counted, the total would be 3.
        EXPECT_EQ(reports, 2);

        watch.reset();
        prepareForSleep(logind, true);
        waitFor([] { return false; }, 300);
        EXPECT_EQ(reports, 2) << "no reports once the watch is gone";
        // No connection of this name was opened, so it is not connected and no watch is created.
        EXPECT_FALSE(watchSleep(QDBusConnection("not connected"), [] {}));
    }
    // The block above has released the local connection objects; Qt closes a named connection only
    // when no object refers to it any more.
    QDBusConnection::disconnectFromBus("desktop");
    QDBusConnection::disconnectFromBus("logind");
    QDBusConnection::disconnectFromBus("other");
}

} // namespace
