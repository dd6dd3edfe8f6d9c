// The status item under a StatusNotifierItem host: Qt then hands the menu to the desktop over D-Bus,
// which draws its labels itself. A host is stood in for by a watcher service on a bus of the test's
// own; the Qt application must be made after it exists, so this suite needs a process of its own.

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QDBusVirtualObject>
#include <QMenu>
#include <QThread>

#include <cstdlib>
#include <functional>
#include <memory>

#include "PrivateBus.hpp"
#include "TrayTestSupport.hpp"
#include "XvfbServer.hpp"
#include "common/WidgetText.hpp"
#include "test_support/QtApplication.hpp"
#include "tray/TrayStatusItem.hpp"

using namespace TavikDesktop;

namespace {

struct StatusItemUnderAHost : ::testing::Test {
    static inline std::unique_ptr<TavikDesktop::testing::XvfbServer> x;
    static inline std::unique_ptr<TavikDesktop::testing::PrivateBus> bus;

    static void SetUpTestSuite() {
        if (qApp || !TavikDesktop::testing::XvfbServer::available() || !TavikDesktop::testing::PrivateBus::available()) return;
        x = std::make_unique<TavikDesktop::testing::XvfbServer>();
        bus = std::make_unique<TavikDesktop::testing::PrivateBus>();
        ::setenv("DISPLAY", x->display.c_str(), 1);
        ::setenv("QT_QPA_PLATFORM", "xcb", 1);
        ::setenv("DBUS_SESSION_BUS_ADDRESS", bus->address.c_str(), 1);
        ::unsetenv("XDG_CURRENT_DESKTOP");
        tavik::test_support::ensureQtApplication();
        // The host's side: the watcher's name is what Qt looks for when it makes the first tray icon.
        auto host = bus->connect("host");
        // Qt asks the watcher with blocking calls from the main thread: it answers on a thread of its own.
        hostThread = std::make_unique<QThread>();
        hostThread->start();
        watcher = std::make_unique<Watcher>();
        watcher->moveToThread(hostThread.get());
        host.registerVirtualObject(QStringLiteral("/StatusNotifierWatcher"), watcher.get());
        host.registerService(QStringLiteral("org.kde.StatusNotifierWatcher"));
    }

    // The host's watcher: a host is registered; items are welcome.
    struct Watcher final : QDBusVirtualObject {
        QString introspect(const QString&) const override {
            return QStringLiteral(R"(<interface name="org.kde.StatusNotifierWatcher">
  <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
  <property name="ProtocolVersion" type="i" access="read"/>
  <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
  <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
</interface>)");
        }
        bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override {
            const QVariantMap properties{{"IsStatusNotifierHostRegistered", true},
                                         {"ProtocolVersion", 0},
                                         {"RegisteredStatusNotifierItems", QStringList()}};
            if (message.member() == "Get") {
                const auto value = properties.value(message.arguments().value(1).toString());
                connection.send(message.createReply(QVariant::fromValue(QDBusVariant(value))));
            } else if (message.member() == "GetAll") {
                connection.send(message.createReply(QVariant(properties)));
            } else if (message.member() == "RegisterStatusNotifierItem") {
                connection.send(message.createReply());
            } else {
                return false;
            }
            return true;
        }
    };
    static inline std::unique_ptr<Watcher> watcher;
    static inline std::unique_ptr<QThread> hostThread;

    static void TearDownTestSuite() {
        if (!hostThread) return;
        QDBusConnection::disconnectFromBus(QStringLiteral("host"));
        hostThread->quit();
        hostThread->wait();
    }
    void SetUp() override {
        if (!x || x->display.empty() || !bus || bus->address.empty())
            GTEST_SKIP() << "needs Xvfb and dbus-daemon, in a process of its own";
    }
};

void eachAction(QMenu& menu, const std::function<void(QAction&)>& visit) {
    for (auto* action : menu.actions()) {
        visit(*action);
        if (action->menu()) eachAction(*action->menu(), visit);
    }
}

TEST_F(StatusItemUnderAHost, LabelsTheDesktopDrawsCarryNoTab) {
    support::TrayFixture t;
    t.make();
    TrayStatusItem item(t.tray);
    ASSERT_TRUE(item.view().menu()->platformMenu()) << "Qt did not hand the menu to the host";
    int labels = 0;
    eachAction(*item.view().menu(), [&](QAction& action) {
        if (action.isSeparator()) return;
        ++labels;
        EXPECT_FALSE(action.text().contains(QLatin1Char('\t'))) << action.text().toStdString();
    });
    EXPECT_GT(labels, 10);
    // A group label follows its title.
    const auto engines = t.top(TrayMenuEntry::translationEngine)->submenu;
    ASSERT_TRUE(engines);
    const auto& first = *engines->items.front();
    EXPECT_EQ(item.view().action(first)->text(), qtText(first.title + " · " + first.accessory));
}

} // namespace
