/*
 * Shows a tray icon drawn in code and opens the controller's menu from it. The constructor sets
 * icon, tooltip and menu before showing the icon, and remove() hides both again.
 */
#include "TrayStatusItem.hpp"

#include <QCursor>
#include <QPainter>
#include <QPixmap>

namespace TavikDesktop {

QIcon TrayStatusItem::captionIcon() {
    QIcon icon;
    for (int size : {16, 22, 32, 48}) {
        QPixmap pixmap(size, size);
        pixmap.fill(Qt::transparent);
        QPainter painter(&pixmap);
        painter.setRenderHint(QPainter::Antialiasing);
        // Coordinates are given on a 16-unit grid: at size 32 a unit is 2 pixels, so the frame
        // starts at (3, 6) and measures 26 by 20.
        const double unit = size / 16.0;
        painter.setPen(QPen(QColor(0x40, 0x40, 0x40), 1.2 * unit));
        painter.setBrush(Qt::NoBrush);
        painter.drawRoundedRect(QRectF(1.5 * unit, 3 * unit, 13 * unit, 10 * unit), 2 * unit, 2 * unit);
        painter.drawLine(QPointF(4 * unit, 7 * unit), QPointF(12 * unit, 7 * unit));
        painter.drawLine(QPointF(4 * unit, 10 * unit), QPointF(9.5 * unit, 10 * unit));
        // Painting has to end before the pixmap is copied into the icon.
        painter.end();
        icon.addPixmap(pixmap);
    }
    return icon;
}

TrayStatusItem::TrayStatusItem(std::shared_ptr<TrayMenuController> controller) : view_(std::move(controller)) {
    icon_.setIcon(captionIcon());
    icon_.setToolTip(QStringLiteral("Tavik"));
    icon_.setContextMenu(view_.menu());
    // An X11 tray reports a left click as a trigger without opening the context menu itself.
    QObject::connect(&icon_, &QSystemTrayIcon::activated, view_.menu(), [this](QSystemTrayIcon::ActivationReason reason) {
        // The visibility check keeps a menu that is already open from being popped up again.
        if (reason == QSystemTrayIcon::Trigger && !view_.menu()->isVisible()) view_.menu()->popup(QCursor::pos());
    });
    icon_.show();
}

void TrayStatusItem::remove() {
    view_.menu()->hide();
    icon_.hide();
}

} // namespace TavikDesktop
