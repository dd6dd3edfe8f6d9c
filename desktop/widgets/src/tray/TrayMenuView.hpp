#pragma once

// The status menu as a QMenu, rendered from the tray menu controller's item tree: top-level items
// drawn by their rows, submenus as plain menu items, candidate boxes as check boxes that keep the
// menu open. Every change the controller reports is reconciled into the QMenu: a menu whose items
// are the same objects only updates titles, ticks and enabled states; one whose items were replaced
// is filled anew. Each action also carries its text and check state, so a desktop that shows the
// menu itself (over D-Bus) shows the same items. Main thread only.

#include <QMenu>
#include <QPointer>

#include <functional>
#include <map>
#include <memory>
#include <vector>

#include "tray/TrayMenuController.hpp"

namespace TavikDesktop {

class TrayMenuView {
public:
    explicit TrayMenuView(std::shared_ptr<TrayMenuController> controller);
    ~TrayMenuView();
    TrayMenuView(const TrayMenuView&) = delete;
    TrayMenuView& operator=(const TrayMenuView&) = delete;

    QMenu* menu() const noexcept { return menu_.get(); }
    const std::shared_ptr<TrayMenuController>& controller() const noexcept { return controller_; }
    // The action that shows `item`, if the menu shows it.
    QAction* action(const TrayMenuItem& item) const;
    // Brings the QMenu up to date with the controller's items.
    void sync();
    // Told after every sync: a window that shows the same items follows them.
    std::function<void()> synced;

private:
    struct Bound {
        std::shared_ptr<TrayMenuItem> item;
        QPointer<QAction> action;
        QPointer<QMenu> submenu;
    };

    void sync(QMenu* menu, const TrayMenu& items, bool topLevel);
    void fill(QMenu* menu, const TrayMenu& items, bool topLevel);
    QAction* makeAction(QMenu* menu, const std::shared_ptr<TrayMenuItem>& item, bool topLevel);
    void update(QMenu* menu, QAction* action, const TrayMenuItem& item);
    void forget(QMenu* menu);
    void connectMenu(QMenu* menu);

    std::shared_ptr<TrayMenuController> controller_;
    std::unique_ptr<QMenu> menu_;
    std::map<QMenu*, std::vector<Bound>> bound_;
};

} // namespace TavikDesktop
