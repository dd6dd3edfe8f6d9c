/*
 * Checks how a login-item switch turns into register and unregister calls, first against a fake
 * service and then against an autostart entry in a temporary folder. The fake hands the controller
 * callbacks bound to itself, so a test sets the fake's fields and reads the effect from the
 * controller's status and issue. A test that changes the fake's status directly calls
 * refreshStatus before it looks again.
 */
#include "access/LoginItemController.hpp"

#include <filesystem>
#include <memory>
#include <stdexcept>

#include <gtest/gtest.h>

#include "test_support/TemporaryFolder.hpp"

namespace TavikDesktop {
namespace {

using Status = LoginItemController::Status;

// A login-item service whose status and failures the test sets.
struct FakeService {
    Status status = Status::notRegistered;
    bool fail = false;
    // Copied into status just before the throw, so a refused call can move the status as well.
    Status afterFailure = Status::notRegistered;
    int registrations = 0, unregistrations = 0;

    // The callbacks capture this, so the fake must outlive the controller and stay where it is.
    // Each counter rises while the argument is evaluated, before change can throw, so a refused
    // call is counted too.
    LoginItemController controller() {
        return LoginItemController([this] { return status; }, [this] { change(++registrations, Status::enabled); },
                                   [this] { change(++unregistrations, Status::notRegistered); });
    }
    // The unnamed int only gives the caller's increment a place to run.
    void change(int, Status next) {
        if (fail) {
            status = afterFailure;
            throw std::runtime_error("refused");
        }
        status = next;
    }
};

TEST(LoginItemControllerTest, SwitchingOnlyCallsTheServiceWhenTheSwitchChanges) {
    struct Case {
        const char* name;
        Status start;
        bool enable;
        int registrations, unregistrations;
        Status end;
    };
    // Awaiting approval counts as on: switching on makes no call, while switching off unregisters.
    // Not found counts as off, so switching off there leaves the service alone and the status as
    // it was.
    const Case cases[] = {
        {"on from off", Status::notRegistered, true, 1, 0, Status::enabled},
        {"off from on", Status::enabled, false, 0, 1, Status::notRegistered},
        {"on while awaiting approval", Status::requiresApproval, true, 0, 0, Status::requiresApproval},
        {"off while awaiting approval", Status::requiresApproval, false, 0, 1, Status::notRegistered},
        {"off while not found", Status::notFound, false, 0, 0, Status::notFound},
        {"off while not registered", Status::notRegistered, false, 0, 0, Status::notRegistered},
    };
    for (const Case& c : cases) {
        // Only status is given; fail and the counters start from their defaults in each row.
        FakeService service{c.start};
        LoginItemController controller = service.controller();
        controller.setEnabled(c.enable);
        EXPECT_EQ(service.registrations, c.registrations) << c.name;
        EXPECT_EQ(service.unregistrations, c.unregistrations) << c.name;
        EXPECT_EQ(controller.status(), c.end) << c.name;
        EXPECT_FALSE(controller.issue()) << c.name;
    }
}

TEST(LoginItemControllerTest, FailedChangeKeepsTheIssueUntilTheStatusMoves) {
    FakeService service;
    service.fail = true;
    service.afterFailure = Status::notFound;
    LoginItemController controller = service.controller();
    int announcements = 0;
    controller.willChange = [&] { ++announcements; };

    controller.setEnabled(true);
    EXPECT_EQ(controller.issue(), DesktopIssue{"login_item_update"});
    EXPECT_EQ(controller.status(), Status::notFound); // as the service reports it afterwards

    // Reset so that the count below covers refreshStatus alone.
    announcements = 0;
    controller.refreshStatus(); // same status: the issue stays, and observers still hear of it
    EXPECT_TRUE(controller.issue());
    EXPECT_EQ(announcements, 1);

    // The status moves from notFound to notRegistered, and that move is what drops the issue.
    service.status = Status::notRegistered;
    controller.refreshStatus();
    EXPECT_FALSE(controller.issue());

    // The next switch clears an earlier issue before anything else, even when nothing is to be done.
    controller.setEnabled(true);
    // fail is still set, so this switch was refused like the first one.
    ASSERT_TRUE(controller.issue());
    service.status = Status::requiresApproval;
    service.fail = false;
    controller.refreshStatus();
    controller.setEnabled(true);
    EXPECT_FALSE(controller.issue());
}

TEST(LoginItemControllerTest, AutostartEntryIsCreatedAndRemovedThroughTheSwitch) {
    const tavik::test_support::TemporaryFolder folder("tavik-login");
    const std::filesystem::path& home = folder.path();
    const std::filesystem::path entry = home / "autostart" / "tavik.desktop";
    auto item = std::make_shared<tavik::platform::AutostartLoginItem>(
        (home / "autostart").string(), "tavik", "Tavik", tavik::platform::AutostartLoginItem::runningExecutable());
    // Given an item instead of callbacks, the controller works on the entry file itself, so the
    // checks below look at the disk as well as at the switch.
    LoginItemController controller(item);
    EXPECT_FALSE(controller.isEnabled());

    controller.setEnabled(true);
    EXPECT_TRUE(controller.isEnabled());
    EXPECT_TRUE(std::filesystem::exists(entry));

    controller.setEnabled(false);
    EXPECT_FALSE(controller.isEnabled());
    EXPECT_FALSE(std::filesystem::exists(entry));
}

} // namespace
} // namespace TavikDesktop
