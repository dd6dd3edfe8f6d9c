/*
 * Walks the application's top-level windows and collects the outer rectangles of those that are
 * visible, not minimized, framed, and of plain window or dialog type.
 */
#include "common/TitledWindows.hpp"

#include <QGuiApplication>
#include <QWidget>
#include <QWindow>

namespace TavikDesktop {

PlacementRect placementRect(const QRect& rect) { return {rect.x(), rect.y(), rect.width(), rect.height()}; }

std::vector<PlacementRect> titledWindowFrames(const QWidget* except) {
    // A widget without a native window yet has a null handle, which matches no window in the list.
    const QWindow* own = except ? except->windowHandle() : nullptr;
    std::vector<PlacementRect> frames;
    for (QWindow* window : QGuiApplication::topLevelWindows()) {
        if (window == own || !window->isVisible() || window->visibility() == QWindow::Minimized) continue;
        const Qt::WindowFlags flags = window->flags();
        const Qt::WindowType type = window->type();
        if (flags & Qt::FramelessWindowHint) continue;
        if (type != Qt::Window && type != Qt::Dialog) continue;
        frames.push_back(placementRect(window->frameGeometry()));
    }
    return frames;
}

} // namespace TavikDesktop
