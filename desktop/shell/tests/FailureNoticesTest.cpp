/*
 * Checks that a failure is told once, on the console and, where no status item shows, as a desktop
 * notification. The tests start a private D-Bus daemon and put a fake notification service on it,
 * so the messages travel over a real bus and are then read from the service's list. The first test
 * feeds FailureNotices a fixed series of issues and compares running totals. The second reaches
 * the same code through a model, a companion set and the tray menu. Since delivery is
 * asynchronous, the tests wait for the expected count and then a little longer for anything
 * surplus.
 */
#include <gtest/gtest.h>

#include <QDBusMessage>
#include <QDBusVirtualObject>
#include <QStringList>
#include <string>
#include <vector>

#include "DesktopModelTestSupport.hpp"
#include "companions/TrayCompanions.hpp"
#include "desktop/FailureNotices.hpp"
#include "PrivateBus.hpp"
#include "test_support/QtApplication.hpp"

using namespace TavikDesktop;
using TavikDesktop::testing::PrivateBus;
using TavikDesktop::testing::waitFor;

namespace {

// The desktop's notification service: keeps the summary and body of every Notify call.
class FakeNotificationService final : public QDBusVirtualObject {
public:
    std::vector<std::string> received;
    // Read again for each GetCapabilities call, so a test can change what the server claims to
    // support between two notifications.
    QStringList capabilities{"body", "body-markup"};

    QString introspect(const QString&) const override { return {}; }
    bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override {
        // Returning false tells Qt that the message was not handled here and leaves the answer to
        // it.
        if (message.interface() != "org.freedesktop.Notifications") return false;
        if (message.member() == "GetCapabilities") {
            connection.send(message.createReply(QVariantList{capabilities}));
            return true;
        }
        if (message.member() != "Notify") return false;
        const auto arguments = message.arguments();
        // A Notify call has eight arguments, with the summary at index 3 and the body at index 4.
        // A call of another length is answered but not kept, so it shows up as a missing entry.
        if (arguments.size() == 8)
            received.push_back(arguments[3].toString().toStdString() + " | " + arguments[4].toString().toStdString());
        // The reply carries an unsigned number as the notification's id. The count serves for
        // that, because it grows with each stored call.
        connection.send(message.createReply(QVariantList{static_cast<uint>(received.size())}));
        return true;
    }
};

TEST(FailureNoticesTest, EachNewFailureIsWrittenAndNotifiedOnlyWhereNoStatusItemShows) {
    tavik::test_support::ensureQtApplication();
    // Without the daemon there is no bus to test on, so the test is skipped, not failed.
    if (!PrivateBus::available()) GTEST_SKIP() << "no dbus-daemon";
    PrivateBus bus;
    ASSERT_FALSE(bus.address.empty()) << bus.failure();
    {
        auto desktop = bus.connect("desktop");
        auto notifications = bus.connect("notifications");
        ASSERT_TRUE(desktop.isConnected() && notifications.isConnected());
        FakeNotificationService service;
        // The object is registered before the service name, so a caller that finds the name also
        // finds something that answers.
        ASSERT_TRUE(notifications.registerVirtualObject("/org/freedesktop/Notifications", &service));
        ASSERT_TRUE(notifications.registerService("org.freedesktop.Notifications"));

        bool trayShown = false;
        std::vector<std::string> console;
        // The tray state is asked through a function that reads the local variable, so a step can
        // switch it without building new notices.
        FailureNotices notices(FailureNotices::Outputs{[&] { return trayShown; },
                                                       [&](const std::string& line) { console.push_back(line); }, desktop});
        const DesktopIssue missing{"speech_assets_missing", {{"language", "zh-CN"}}};
        const DesktopIssue unreadable{"audio_file", {{"file", "<a&b>.wav"}}};
        // Has the same reason as the plain system-audio issue below plus a detailed text. The two
        // have to count as one failure.
        const DesktopIssue captureFailed{"system_audio_unavailable", {}, "system_audio_unavailable: no monitor source"};
        const DesktopIssue systemAudio{"system_audio_unavailable"};
        const DesktopIssue microphone{"microphone_permission"};
        struct Step {
            const char* name;
            bool trayShown;
            std::optional<DesktopIssue> issue;  // shown
            std::optional<DesktopIssue> notice; // the session's
            std::size_t lines;         // console lines so far
            std::size_t notifications; // notifications so far
        };
        // The last two numbers are running totals. The same failure shown twice stays at 1, but
        // after an empty step it counts as new and makes 2. Near the end the microphone issue
        // counts although the session has no notice, giving 5 and 5. With the status item shown,
        // the console still gets its line and the notification is left out, giving 6 and 5.
        const Step steps[] = {
            {"a failure without a status item", false, missing, missing, 1, 1},
            {"the same failure shown again", false, missing, missing, 1, 1},
            {"the failure cleared by a new start", false, std::nullopt, std::nullopt, 1, 1},
            {"the start failed again", false, missing, missing, 2, 2},
            {"another failure", false, unreadable, unreadable, 3, 3},
            {"a system-audio failure", false, captureFailed, captureFailed, 4, 4},
            {"the same failure as the access check names it", false, systemAudio, captureFailed, 4, 4},
            {"an access issue of its own", false, microphone, std::nullopt, 5, 5},
            {"a failure the status item shows", true, missing, missing, 6, 5},
        };
        for (const auto& step : steps) {
            SCOPED_TRACE(step.name);
            trayShown = step.trayShown;
            const std::string sentence = step.issue ? step.issue->reason : "";
            notices.show(step.issue, step.notice, "Title", sentence, "Title: " + sentence);
            // Returns as soon as the total is reached, which is at once for steps that expect
            // nothing new. The result is not checked, because the exact comparison below covers
            // it.
            waitFor([&] { return service.received.size() >= step.notifications; }, 5000);
            waitFor([] { return false; }, 100); // anything more would arrive meanwhile
            EXPECT_EQ(console.size(), step.lines);
            EXPECT_EQ(service.received.size(), step.notifications);
        }
        ASSERT_GE(console.size(), 1u);
        EXPECT_EQ(console.front(), "Title: speech_assets_missing");
        ASSERT_EQ(service.received.size(), 5u);
        EXPECT_EQ(service.received.front(), "Title | speech_assets_missing");

        // Markup in the sentence stays text: escaped for a server that reads markup, as it is for one
        // that shows bodies as they are.
        struct Server {
            const char* name;
            QStringList capabilities;
            const char* shown;
        };
        const Server servers[] = {
            {"with body markup", {"body", "body-markup"}, "Title | &lt;a&amp;b&gt;.wav"},
            {"without body markup", {"body"}, "Title | <a&b>.wav"},
        };
        for (const auto& server : servers) {
            SCOPED_TRACE(server.name);
            // The same connection sends to both servers, so capabilities remembered from the first
            // send would give the wrong text in the second.
            service.capabilities = server.capabilities;
            const auto before = service.received.size();
            sendDesktopNotification(desktop, "Title", "<a&b>.wav");
            // Waits for exactly one more entry. The body is read only after that, so it cannot be
            // the previous one.
            ASSERT_TRUE(waitFor([&] { return service.received.size() == before + 1; }));
            EXPECT_EQ(service.received.back(), server.shown);
        }

        // No connection of this name was opened, so sending has to report failure instead of
        // waiting for an answer.
        QDBusConnection detached("not connected");
        EXPECT_FALSE(sendDesktopNotification(detached, "Title", "body"));
        // The service object is destroyed before the connection that serves it, so it is taken off
        // the connection first.
        notifications.unregisterObject("/org/freedesktop/Notifications");
    }
    // Qt closes a named connection only after the last object referring to it is gone. The inner
    // scope ends those objects before this point.
    QDBusConnection::disconnectFromBus("desktop");
    QDBusConnection::disconnectFromBus("notifications");
}

// The desktop as it runs without a status item: a system-audio capture that cannot start is one
// failure, told once, though the status window first shows the session's sentence and then the
// capture access's.
TEST(FailureNoticesTest, ASystemAudioFailureIsToldOnce) {
    tavik::test_support::ensureQtApplication();
    if (!PrivateBus::available()) GTEST_SKIP() << "no dbus-daemon";
    PrivateBus bus;
    ASSERT_FALSE(bus.address.empty()) << bus.failure();
    {
        // Uses names other than those of the first test, because Qt keeps connections in a table
        // by name for the whole process.
        auto desktop = bus.connect("desktop-once");
        auto notifications = bus.connect("notifications-once");
        FakeNotificationService service;
        ASSERT_TRUE(notifications.registerVirtualObject("/org/freedesktop/Notifications", &service));
        ASSERT_TRUE(notifications.registerService("org.freedesktop.Notifications"));

        support::ModelFixture f;
        // Set before the model is made, so that its start runs into this error.
        f.captureError = TavikServices::ServiceError("system_audio_unavailable", "no monitor source for the output");
        auto model = f.make();
        std::vector<std::string> console;
        DesktopCompanionSet::Pieces pieces;
        pieces.statusMenu = TrayStatusMenu::maker(
            false, FailureNotices::Outputs{[] { return false; }, [&](const std::string& line) { console.push_back(line); }, desktop});
        auto set = DesktopCompanionSet::make(model, f.main, pieces);
        set->startUp({}, DesktopLocalization::english(), false);
        // Stands in for the desktop: each change of the model refreshes the companions, which is
        // how the menu learns of the failure.
        model->didChange = [&](DesktopModel::Change) { set->refresh(DesktopLocalization::english(), false); };
        model->start(false);
        // The start does not stay running. The failed capture takes the model to the paused state.
        ASSERT_TRUE(f.reach(DesktopState::paused));
        // Makes sure that the capture access names an issue of its own as well. Without it there
        // would be a single source, and one notification would prove little.
        ASSERT_TRUE(model->access()->issue(model->preferences().configuration)); // the status window shows the access's
        waitFor([&] { return !service.received.empty(); }, 5000);
        waitFor([] { return false; }, 200); // a second one would arrive meanwhile
        EXPECT_EQ(console.size(), 1u);
        EXPECT_EQ(service.received.size(), 1u);
        // The callback refers to the local set, which is destroyed before the model, so it is
        // removed while both still exist.
        model->didChange = nullptr;
        set->removeStatusItem();
        notifications.unregisterObject("/org/freedesktop/Notifications");
    }
    QDBusConnection::disconnectFromBus("desktop-once");
    QDBusConnection::disconnectFromBus("notifications-once");
}

} // namespace
