#pragma once

// The general page's launch-at-login switch: mirrors the login-item status, switches it on or off,
// and keeps the failure of the last change as an issue. Main thread only; the service calls are
// synchronous.

#include <functional>
#include <memory>
#include <optional>

#include "model/DesktopIssue.hpp"
#include "autostart/LoginItem.h"

namespace TavikDesktop {

class LoginItemController {
public:
    using Status = tavik::platform::LoginItemStatus;

    std::function<Status()> readStatus;
    std::function<void()> registerItem;   // throws when the change fails
    std::function<void()> unregisterItem; // throws when the change fails
    // Called before each change of `status` or `issue` is made, also for a status read again unchanged.
    std::function<void()> willChange{};

    LoginItemController(std::function<Status()> read, std::function<void()> registerItem,
                        std::function<void()> unregisterItem);
    // Reads the service's status once, now.
    explicit LoginItemController(std::shared_ptr<tavik::platform::LoginItemService> service);

    Status status() const { return status_; }
    const std::optional<DesktopIssue>& issue() const { return issue_; }
    // An entry waiting for approval counts as switched on.
    bool isEnabled() const { return status_ == Status::enabled || status_ == Status::requiresApproval; }

    // Reads the status again; a different status clears the issue.
    void refreshStatus();
    // Registers or unregisters unless the switch already stands that way; a failure becomes the
    // issue "login_item_update" and the status is read again either way.
    void setEnabled(bool enabled);

private:
    void refresh(bool clearOnChange);
    void announce() {
        if (willChange) willChange();
    }

    Status status_;
    std::optional<DesktopIssue> issue_;
};

} // namespace TavikDesktop
