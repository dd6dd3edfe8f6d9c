#pragma once

// The desktop's status item: a tray icon whose menu is the status menu. Qt shows it through the
// StatusNotifierItem D-Bus protocol where the desktop offers one and falls back to the X11 system
// tray; on a desktop with neither the status window stands in for it (TrayStatusWindow.hpp).
// While an issue stands the icon carries an alert badge and its tool tip is the issue's sentence.

#include <QSystemTrayIcon>

#include <memory>
#include <optional>
#include <string>

#include "tray/TrayMenuView.hpp"

namespace TavikDesktop {

class TrayStatusItem {
public:
    explicit TrayStatusItem(std::shared_ptr<TrayMenuController> controller);

    TrayMenuView& view() noexcept { return view_; }
    QSystemTrayIcon& icon() noexcept { return icon_; }
    // The issue's sentence while one stands (alert icon, the sentence as tool tip); none restores
    // the application's icon and name.
    void showIssue(const std::optional<std::string>& sentence);
    // Shut-down: the icon leaves the panel.
    void remove();

private:
    TrayMenuView view_;
    QSystemTrayIcon icon_;
    std::optional<std::string> issue_;
};

} // namespace TavikDesktop
