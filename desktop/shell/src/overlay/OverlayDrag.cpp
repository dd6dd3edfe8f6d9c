/*
 * Stateless geometry for dragging and the pointer shape. A hit test in view coordinates (y down)
 * gives a bit mask of edges; a mask of the same bits in an OverlayDrag decides whether pointer
 * travel moves the frame or resizes it in y-up screen coordinates, and it also picks the cursor.
 * Frames are computed from the one stored at the drag's start, so rounding or clamping in one step
 * does not build up in the next.
 */
#include "overlay/OverlayDrag.hpp"

#include <algorithm>

namespace TavikDesktop {

namespace {
constexpr double edgeBand = 6;
}

std::uint32_t overlayEdges(double x, double y, double width, double height) {
    if (x < 0 || y < 0 || x > width || y > height) return 0;
    std::uint32_t edges = 0;
    if (x < edgeBand) edges |= edgeLeft;
    else if (x > width - edgeBand) edges |= edgeRight;
    if (y < edgeBand) edges |= edgeTop;
    else if (y > height - edgeBand) edges |= edgeBottom;
    return edges;
}

ScreenRect dragFrame(const OverlayDrag& drag, double dx, double dy, OverlaySize minimum) {
    if (drag.edges == 0) return {drag.frame.x + dx, drag.frame.y + dy, drag.frame.width, drag.frame.height};
    // Fitting first leaves each limit below no smaller than the current size. Dragging the left
    // edge by 350 on x 100, width 400, minimum 200 gives width 200 and x 300, so the right edge
    // stays at 500.
    const ScreenRect f = fitFrame(drag.frame, drag.screen, minimum);
    const ScreenRect& s = drag.screen;
    ScreenRect out = f;
    if (drag.edges & edgeLeft) {
        out.width = std::min(std::max(minimum.width, f.width - dx), f.x + f.width - s.x);
        out.x = f.x + f.width - out.width;
    } else if (drag.edges & edgeRight) {
        out.width = std::min(std::max(minimum.width, f.width + dx), s.x + s.width - f.x);
    }
    // The top edge is the frame's maximum y (y-up).
    if (drag.edges & edgeTop) {
        out.height = std::min(std::max(minimum.height, f.height + dy), s.y + s.height - f.y);
    } else if (drag.edges & edgeBottom) {
        out.height = std::min(std::max(minimum.height, f.height - dy), f.y + f.height - s.y);
        out.y = f.y + f.height - out.height;
    }
    return out;
}

} // namespace TavikDesktop

namespace TavikDesktop {

OverlayCursor cursorForEdges(std::uint32_t edges) {
    switch (edges) {
    // Corners are sums: 5 is left and top, 10 right and bottom, 6 right and top, 9 left and
    // bottom.
    case 1:
    case 2:
        return OverlayCursor::horizontal;
    case 4:
    case 8:
        return OverlayCursor::vertical;
    case 5:
    case 10:
        return OverlayCursor::downDiagonal;
    case 6:
    case 9:
        return OverlayCursor::upDiagonal;
    default:
        return OverlayCursor::drag;
    }
}

std::optional<OverlayCursor> overlayCursor(const CursorInput& in) {
    if (!in.acceptsInput) return std::nullopt;
    if (in.dragEdges) return cursorForEdges(*in.dragEdges);
    // Tested before the bounds, so a pressed selection keeps its shape outside the view.
    if (in.selectionPhase == 1) return OverlayCursor::text;
    const double x = in.point.x(), y = in.point.y();
    if (x < 0 || y < 0 || x > in.size.width() || y > in.size.height()) return std::nullopt;
    // Goes before the edges because the box, starting at y 4, overlaps the top band.
    if (QRectF(in.size.width() - 28, 4, 22, 22).contains(in.point)) return OverlayCursor::close;
    if (const auto edges = overlayEdges(x, y, in.size.width(), in.size.height())) return cursorForEdges(edges);
    for (const auto& text : in.textRegions)
        if (text.contains(in.point)) return OverlayCursor::text;
    return OverlayCursor::drag;
}

} // namespace TavikDesktop
