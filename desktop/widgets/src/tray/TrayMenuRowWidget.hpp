#pragma once

// Paints one status-menu row as its drawing plan says: title, value, checkmark, chevron, shortcut,
// status dot and the rounded highlight. The menu itself tracks the pointer and performs the item,
// so the row lets every mouse event through to it.

#include <QWidget>

#include <memory>

#include "tray/TrayMenuRow.hpp"

namespace TavikDesktop {

// The menu font's measures as the headless row wants them.
TrayFont trayFont(const QFont& font);

class TrayMenuRowWidget : public QWidget {
public:
    TrayMenuRowWidget(std::shared_ptr<TrayMenuRow> row, double width, QWidget* parent = nullptr);

    const std::shared_ptr<TrayMenuRow>& row() const noexcept { return row_; }
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QColor color(TrayColor color) const;

    std::shared_ptr<TrayMenuRow> row_;
    double width_;
};

} // namespace TavikDesktop
