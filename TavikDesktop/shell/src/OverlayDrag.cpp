/*
 * Maps a press to the window edges it grabs and turns the distance dragged since then into a new
 * frame, keeping no state between calls; presses use window coordinates with y down, frames use
 * screen coordinates with y up.
 */
#include "OverlayDrag.hpp"

#include <algorithm>

namespace TavikDesktop {

namespace {
constexpr double edgeBand = 6;
}

// In a 400 by 100 window, the point (3, 2) gives left and top together, a corner.
std::uint32_t overlayEdges(double x, double y, double width, double height) {
    if (x < 0 || y < 0 || x > width || y > height) return 0;
    std::uint32_t edges = 0;
    if (x <= edgeBand) edges |= edgeLeft;
    else if (x >= width - edgeBand) edges |= edgeRight;
    if (y <= edgeBand) edges |= edgeTop;
    else if (y >= height - edgeBand) edges |= edgeBottom;
    return edges;
}

ScreenRect dragFrame(const OverlayDrag& drag, double dx, double dy, OverlaySize minimum) {
    if (drag.edges == 0) return {drag.frame.x + dx, drag.frame.y + dy, drag.frame.width, drag.frame.height};
    const ScreenRect f = fitFrame(drag.frame, drag.screen, minimum);
    const ScreenRect& s = drag.screen;
    ScreenRect out = f;
    if (drag.edges & edgeLeft) {
        // The right side stays put and the screen limit, applied last, beats the minimum. With x
        // 100, width 400, screen x 0 and dx -150, the width is min(550, 500) = 500 and x becomes
        // 0.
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
