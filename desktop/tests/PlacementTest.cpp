/*
 * Runs nearestFreePlace() over a table of window sizes, wishes and obstacles, and expects either
 * the top left corner of a place inside the area or nothing.
 */
#include <gtest/gtest.h>

#include "windows/Placement.hpp"

using namespace TavikDesktop;

// Where the status window and the settings window go so that neither covers the other.
TEST(Placement, NearestFreePlaceInsideTheArea) {
    const PlacementRect area{0, 0, 1280, 720};
    const PlacementRect settings{340, 40, 602, 620};
    struct Case {
        const char* name;
        int width, height;
        PlacementPoint preferred;
        std::vector<PlacementRect> others;
        std::optional<PlacementPoint> place;
    };
    // The settings rectangle ends at x 942 and y 660, and the results keep 8 units from it: 950 on
    // its right, 668 below. A width of 420 does not fit right (950 + 420 is over 1280) or left
    // (340 - 8 - 420 is negative). In the last case the left place is 926 - 8 - 602 = 316.
    const Case cases[] = {
        {"the preferred place is free", 330, 412, {926, 24}, {}, PlacementPoint{926, 24}},
        {"beside the settings window on its right", 330, 412, {926, 24}, {settings}, PlacementPoint{950, 24}},
        {"too wide for either side: below, where the area has room", 420, 50, {836, 24}, {settings}, PlacementPoint{836, 668}},
        {"no room anywhere", 420, 500, {836, 24}, {settings}, std::nullopt},
        {"a preference past the area's edge comes back inside", 330, 412, {1200, 24}, {}, PlacementPoint{950, 24}},
        {"the settings window left of a status window", 602, 620, {339, 40}, {{926, 24, 330, 412}}, PlacementPoint{316, 40}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(nearestFreePlace(area, c.width, c.height, c.preferred, c.others), c.place) << c.name;
        if (c.place) {
            // Checks the result with the overlap function too, so that the two agree on what free
            // means.
            EXPECT_FALSE(coversAny({c.place->x, c.place->y, c.width, c.height}, c.others)) << c.name;
        }
    }
}
