#include "access/LoginItemController.hpp"

#include <exception>

namespace TavikDesktop {

LoginItemController::LoginItemController(std::function<Status()> read, std::function<void()> registerItem,
                                         std::function<void()> unregisterItem)
    : readStatus(std::move(read)), registerItem(std::move(registerItem)), unregisterItem(std::move(unregisterItem)),
      status_(readStatus()) {}

LoginItemController::LoginItemController(std::shared_ptr<tavik::platform::LoginItemService> service)
    : LoginItemController([service] { return service->status(); }, [service] { service->registerItem(); },
                          [service] { service->unregisterItem(); }) {}

void LoginItemController::refreshStatus() { refresh(true); }

void LoginItemController::refresh(bool clearOnChange) {
    const Status read = readStatus();
    if (clearOnChange && read != status_ && issue_) {
        announce();
        issue_.reset();
    }
    announce();
    status_ = read;
}

void LoginItemController::setEnabled(bool enabled) {
    if (issue_) {
        announce();
        issue_.reset();
    }
    refreshStatus();
    if (enabled == isEnabled()) return;
    try {
        if (enabled)
            registerItem();
        else
            unregisterItem();
    } catch (const std::exception&) {
        // The service's own error stays out of the message; the page says what failed.
        announce();
        issue_ = DesktopIssue{"login_item_update"};
        // A failed change may still move the status (to "not found", say); the read that follows
        // must not take that move for a recovery and drop the failure the user has to see.
        refresh(false);
        return;
    }
    refreshStatus();
}

} // namespace TavikDesktop
