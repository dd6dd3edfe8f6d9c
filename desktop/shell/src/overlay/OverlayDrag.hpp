#pragma once

// Moving and resizing the overlay with the pointer, in y-up screen coordinates, and the cursor
// shapes over it.

#include <QPointF>
#include <QRectF>
#include <QSizeF>
#include <cstdint>
#include <optional>
#include <vector>

#include "overlay/OverlayWindow.hpp"

namespace TavikDesktop {

// Edges in the view's top-left sense.
enum OverlayEdge : std::uint32_t { edgeLeft = 1, edgeRight = 2, edgeTop = 4, edgeBottom = 8 };

// The edges within 6 points of `point` (view coordinates, origin top left) in a view of `size`.
std::uint32_t overlayEdges(double x, double y, double width, double height);

struct OverlayDrag {
    std::uint32_t edges = 0; // 0 moves the overlay
    double originX = 0, originY = 0; // the pointer when the drag began (screen, y-up)
    ScreenRect frame;                // the overlay frame when the drag began
    ScreenRect screen;               // the visible frame of its screen then
};

// The cursor shapes the overlay shows.
enum class OverlayCursor { text, close, horizontal, vertical, downDiagonal, upDiagonal, drag };

OverlayCursor cursorForEdges(std::uint32_t edges);

struct CursorInput {
    bool acceptsInput = false;                // the overlay takes the mouse
    std::optional<std::uint32_t> dragEdges{}; // a drag under way
    std::uint32_t selectionPhase = 0;
    QPointF point;                            // the pointer, view coordinates
    QSizeF size;                              // the view
    std::vector<QRectF> textRegions{};
};

// The shape at the pointer; none where the desktop shows no cursor of its own.
std::optional<OverlayCursor> overlayCursor(const CursorInput& input);

// The frame for the pointer moved by (dx, dy) since the drag began: a move is not kept on screen; a
// resize keeps the opposite edge, the minimum size and the visible frame.
ScreenRect dragFrame(const OverlayDrag& drag, double dx, double dy, OverlaySize minimum);

} // namespace TavikDesktop
