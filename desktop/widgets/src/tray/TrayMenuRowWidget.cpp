/*
 * Paints a tray menu row and supplies the font measures its layout needs. Each paint asks the row
 * for a fresh drawing plan, flips the plan's rectangles into Qt's downward coordinates and turns
 * its colour names into palette colours through color(). The highlight is painted first, so that
 * the line, dot, texts and symbols lie on top of it.
 */
#include "tray/TrayMenuRowWidget.hpp"

#include <QFontMetricsF>
#include <QPainter>
#include <QPainterPath>

#include <cmath>

#include "common/WidgetText.hpp"

namespace TavikDesktop {

TrayFont trayFont(const QFont& font) {
    const QFontMetricsF metrics(font);
    TrayFont measures;
    // The metrics are captured by value, so the function stays valid after `font` is gone.
    measures.width = [metrics](std::string_view text) { return metrics.horizontalAdvance(qtText(text)); };
    measures.ascender = metrics.ascent();
    // Qt gives the descent as a positive distance below the baseline; here it is negative, so 4
    // becomes -4.
    measures.descender = -metrics.descent();
    return measures;
}

TrayMenuRowWidget::TrayMenuRowWidget(std::shared_ptr<TrayMenuRow> row, double width, QWidget* parent)
    : QWidget(parent), row_(std::move(row)), width_(width) {
    setAttribute(Qt::WA_TransparentForMouseEvents);
    // The row's height is read once, here; a later change of it does not resize the widget. `row_`
    // must not be null.
    setFixedSize(sizeHint());
}

QSize TrayMenuRowWidget::sizeHint() const {
    // Rounding up keeps a fractional size from being clipped: a height of 21.5 gives 22 pixels.
    return QSize(static_cast<int>(std::ceil(width_)), static_cast<int>(std::ceil(row_->height())));
}

QColor TrayMenuRowWidget::color(TrayColor color) const {
    const auto& colors = palette();
    switch (color) {
    // Naming the colour group keeps the row's look the same when its window is not the active one.
    case TrayColor::label: return colors.color(QPalette::Active, QPalette::WindowText);
    case TrayColor::secondaryLabel: return colors.color(QPalette::Active, QPalette::PlaceholderText);
    case TrayColor::disabledText: return colors.color(QPalette::Disabled, QPalette::WindowText);
    case TrayColor::selectedText: return colors.color(QPalette::Active, QPalette::HighlightedText);
    case TrayColor::separator: return colors.color(QPalette::Active, QPalette::Mid);
    // The status colours are fixed and do not change with the theme.
    case TrayColor::red: return QColor(0xff, 0x3b, 0x30);
    case TrayColor::orange: return QColor(0xff, 0x95, 0x00);
    case TrayColor::green: return QColor(0x34, 0xc7, 0x59);
    }
    return colors.color(QPalette::WindowText);
}

void TrayMenuRowWidget::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // In a row 22 high, a plan rectangle with y 2 and height 16 gets its top at 22 - 2 - 16 = 4.
    const double height = this->height();
    // The plan's y grows upwards from the row's bottom edge.
    const auto rect = [height](const TrayRect& r) { return QRectF(r.x, height - r.y - r.height, r.width, r.height); };

    if (row_->selectionVisible()) {
        painter.setPen(Qt::NoPen);
        painter.setBrush(palette().color(QPalette::Active, QPalette::Highlight));
        painter.drawRoundedRect(QRectF(4, 1, width() - 8, height - 2), 6, 6);
    }
    // Asking at each paint means the plan fits the current width and the pixel ratio of the screen
    // the row is on.
    const auto drawing = row_->draw(width(), devicePixelRatioF());
    if (drawing.line) painter.fillRect(rect(*drawing.line), color(TrayColor::separator));
    if (drawing.dot) {
        painter.setPen(Qt::NoPen);
        // A dot without a status colour is drawn in the secondary label's colour.
        painter.setBrush(color(row_->statusColor().value_or(TrayColor::secondaryLabel)));
        painter.drawEllipse(rect(*drawing.dot));
    }
    painter.setFont(font());
    for (const auto& text : drawing.texts) {
        painter.setPen(color(text.color));
        const auto area = rect(text.rect);
        // The plan gives a text exactly its measured width: rounding it down would elide every text.
        const auto shown = fontMetrics().elidedText(qtText(text.text), Qt::ElideRight, static_cast<int>(std::ceil(area.width())));
        painter.drawText(area, Qt::AlignVCenter | (text.rightAligned ? Qt::AlignRight : Qt::AlignLeft), shown);
    }
    QPen symbol(color(drawing.symbolColor), 1.6);
    symbol.setCapStyle(Qt::RoundCap);
    symbol.setJoinStyle(Qt::RoundJoin);
    painter.setPen(symbol);
    // The highlight or the dot may have left a brush set, which would fill the open paths below.
    painter.setBrush(Qt::NoBrush);
    if (drawing.checkmark) {
        const auto box = rect(*drawing.checkmark);
        QPainterPath tick;
        // In a 10 by 10 box at the origin the tick runs from (1, 5.5) down to (4, 8.5) and up to
        // (9, 1.5).
        tick.moveTo(box.left() + box.width() * 0.1, box.top() + box.height() * 0.55);
        tick.lineTo(box.left() + box.width() * 0.4, box.top() + box.height() * 0.85);
        tick.lineTo(box.left() + box.width() * 0.9, box.top() + box.height() * 0.15);
        painter.drawPath(tick);
    }
    if (drawing.chevron) {
        const auto box = rect(*drawing.chevron);
        QPainterPath chevron;
        // In the same box the chevron runs from (3, 0) to its tip at (7.5, 5) and back to (3, 10),
        // pointing right.
        chevron.moveTo(box.left() + box.width() * 0.3, box.top());
        chevron.lineTo(box.left() + box.width() * 0.75, box.center().y());
        chevron.lineTo(box.left() + box.width() * 0.3, box.bottom());
        painter.drawPath(chevron);
    }
}

} // namespace TavikDesktop
