/*
 * Loads the application's icon from the compiled-in SVG and, for alerts, paints a red badge with
 * an exclamation mark over it at six fixed sizes.
 */
#include "settings/ApplicationIcon.hpp"

#include <QPainter>

namespace TavikDesktop {

QIcon applicationIcon() { return QIcon(QStringLiteral(":/tavik/tavik.svg")); }

QIcon alertIcon() {
    QIcon icon;
    for (const int size : {16, 22, 24, 32, 48, 64}) {
        QPixmap pixmap = applicationIcon().pixmap(size, size);
        if (pixmap.isNull()) {
            // Without a rendered icon the badge is still painted, on a transparent square.
            pixmap = QPixmap(size, size);
            pixmap.fill(Qt::transparent);
        }
        QPainter painter(&pixmap);
        painter.setRenderHint(QPainter::Antialiasing);
        const double badge = size * 0.62;
        // The badge fills the lower right corner: at size 32 it is 19.84 wide and starts at 12.16.
        const QRectF circle(size - badge, size - badge, badge, badge);
        painter.setPen(Qt::NoPen);
        painter.setBrush(QColor(0xff, 0x3b, 0x30));
        painter.drawEllipse(circle);
        painter.setBrush(Qt::white);
        const double stroke = badge * 0.16;
        const double x = circle.center().x() - stroke / 2;
        // The bar runs from 18% to 60% of the badge's height, the dot from 68% to 84%.
        painter.drawRoundedRect(QRectF(x, circle.top() + badge * 0.18, stroke, badge * 0.42), stroke / 2, stroke / 2);
        painter.drawEllipse(QRectF(x, circle.top() + badge * 0.68, stroke, stroke));
        painter.end();
        icon.addPixmap(pixmap);
    }
    return icon;
}

} // namespace TavikDesktop
