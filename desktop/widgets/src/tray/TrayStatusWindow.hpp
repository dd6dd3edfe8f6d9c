#pragma once

// The status menu as a small window of its own, for a desktop with neither a system tray nor a
// StatusNotifierItem host (stock GNOME, a bare window manager): without it nothing there could
// start captions. It shows the top-level rows of the same controller as the status item would,
// drawn by the same row widgets: a row with a submenu opens that submenu beside it, any other row
// does what its item does; Up, Down and Return work the rows from the keyboard; Ctrl+Q quits and
// Ctrl+, opens the settings. Closing only hides it. It keeps clear of our other windows (the
// settings window, the pickers): when one of them comes or moves, or this window grows, it moves to
// the nearest place beside them, or behind them where the screen has no such place. Main thread only.

#include <QMenu>
#include <QPointer>
#include <QWidget>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tray/TrayMenuView.hpp"

class QVBoxLayout;

namespace TavikDesktop {

class TrayMenuRowWidget;

class TrayStatusWindow final : public QWidget {
public:
    explicit TrayStatusWindow(std::shared_ptr<TrayMenuController> controller);
    ~TrayStatusWindow() override;

    TrayMenuView& view() noexcept { return view_; }
    // The widget that draws a top-level item, if the window shows it.
    QWidget* row(const TrayMenuItem& item) const;
    // What a click on the item's row does: opens its submenu beside it, else performs it.
    void activate(const TrayMenuItem& item);
    // The issue's sentence while one stands: the window's icon carries the alert badge.
    void showIssue(const std::optional<std::string>& sentence);
    // Shows the window (again) and brings it to the front.
    void present();

protected:
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    struct Row {
        std::shared_ptr<TrayMenuItem> item;
        TrayMenuRowWidget* widget;
    };

    // New rows when the menu's items changed; otherwise the rows are only redrawn.
    void follow();
    const Row* rowAt(const QPoint& position) const;
    void highlight(const TrayMenuItem* item);
    void moveHighlight(int step);
    static bool selectable(const TrayMenuItem& item) { return item.enabled && !item.separator && !item.hidden; }
    // Off our other windows, once the events in hand are handled.
    void scheduleKeepClear();
    void keepClear();

    TrayMenuView view_;
    QVBoxLayout* layout_;
    std::vector<Row> rows_;
    const TrayMenuItem* highlighted_ = nullptr;
    std::optional<std::string> issue_;
    QPointer<QMenu> openSubmenu_;
    bool keepClearPosted_ = false;
};

} // namespace TavikDesktop
