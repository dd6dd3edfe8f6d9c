#pragma once

// Where a window of ours goes so that it covers none of our other windows: the place nearest the
// one it prefers, inside the screen's work area, kept a small gap from every other window's frame
// (title bar included). Coordinates have their origin at the top left, y growing downwards.

#include <optional>
#include <vector>

namespace TavikDesktop {

struct PlacementRect {
    int x = 0, y = 0, width = 0, height = 0;
    bool intersects(const PlacementRect& other) const noexcept {
        return x < other.x + other.width && other.x < x + width && y < other.y + other.height && other.y < y + height;
    }
    friend bool operator==(const PlacementRect&, const PlacementRect&) = default;
};

struct PlacementPoint {
    int x = 0, y = 0;
    friend bool operator==(const PlacementPoint&, const PlacementPoint&) = default;
};

inline constexpr int placementGap = 8;

// The top-left corner nearest `preferred` for a frame of `width` × `height` inside `area` that
// comes no nearer than `placementGap` to any of `others`; none when no such place exists.
std::optional<PlacementPoint> nearestFreePlace(const PlacementRect& area, int width, int height,
                                               PlacementPoint preferred, const std::vector<PlacementRect>& others);

// Whether a frame comes nearer than `placementGap` to one of `others`.
bool coversAny(const PlacementRect& frame, const std::vector<PlacementRect>& others);

} // namespace TavikDesktop
