/*
 * Finds a free place by trying a limited set of corners and keeping the nearest one that is inside
 * the area and clear of the other windows.
 */
#include "windows/Placement.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>

namespace TavikDesktop {

bool coversAny(const PlacementRect& frame, const std::vector<PlacementRect>& others) {
    // Grown by the gap on all sides: x 100 and width 50 become 92 to 158. Touching edges do not
    // intersect, so a window starting at 158 is far enough away.
    const PlacementRect widened{frame.x - placementGap, frame.y - placementGap, frame.width + 2 * placementGap,
                                frame.height + 2 * placementGap};
    return std::any_of(others.begin(), others.end(), [&](const PlacementRect& other) { return widened.intersects(other); });
}

std::optional<PlacementPoint> nearestFreePlace(const PlacementRect& area, int width, int height,
                                               PlacementPoint preferred, const std::vector<PlacementRect>& others) {
    // Every place worth trying lines up with the preference, the area's edges or another window's.
    std::vector<int> xs{preferred.x, area.x, area.x + area.width - width};
    std::vector<int> ys{preferred.y, area.y, area.y + area.height - height};
    for (const PlacementRect& other : others) {
        // For a window at 100, 50 wide, and a frame 40 wide, the candidates are 52 on the left and
        // 158 on the right.
        xs.push_back(other.x - placementGap - width);
        xs.push_back(other.x + other.width + placementGap);
        ys.push_back(other.y - placementGap - height);
        ys.push_back(other.y + other.height + placementGap);
    }
    std::optional<PlacementPoint> best;
    std::int64_t bestDistance = std::numeric_limits<std::int64_t>::max();
    for (const int y : ys) {
        for (const int x : xs) {
            const PlacementRect frame{x, y, width, height};
            // A frame larger than the area fails here for every candidate, so the result is none.
            const bool inside = x >= area.x && y >= area.y && x + width <= area.x + area.width &&
                                y + height <= area.y + area.height;
            if (!inside || coversAny(frame, others)) continue;
            const std::int64_t dx = x - preferred.x, dy = y - preferred.y;
            const std::int64_t distance = dx * dx + dy * dy;
            // Strictly less, so the first candidate found wins a tie.
            if (distance < bestDistance) {
                bestDistance = distance;
                best = PlacementPoint{x, y};
            }
        }
    }
    return best;
}

} // namespace TavikDesktop
