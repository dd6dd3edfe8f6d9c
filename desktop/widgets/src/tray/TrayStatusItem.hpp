#pragma once

// The desktop's status item: a tray icon whose menu is the status menu. Qt shows it through the
// StatusNotifierItem D-Bus protocol where the desktop offers one and falls back to the X11 system
// tray; on a desktop with neither, nothing is shown and the menu is unreachable.

#include <QSystemTrayIcon>

#include <memory>

#include "tray/TrayMenuView.hpp"

namespace TavikDesktop {

class TrayStatusItem {
public:
    explicit TrayStatusItem(std::shared_ptr<TrayMenuController> controller);

    TrayMenuView& view() noexcept { return view_; }
    QSystemTrayIcon& icon() noexcept { return icon_; }
    // Shut-down: the icon leaves the panel.
    void remove();

private:
    TrayMenuView view_;
    QSystemTrayIcon icon_;
};

} // namespace TavikDesktop
