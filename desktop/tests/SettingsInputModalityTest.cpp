/*
 * Feeds key and mouse events to the input tracker and checks when it turns keyboard navigation on
 * or off. The tracker reads and writes the flag through two callbacks, which the test backs with a
 * local variable and a write counter. It listens to one window at a time: it must be told which
 * window it is in before events count, and it stops once removed.
 */
#include "settings/SettingsInputModality.hpp"

#include <gtest/gtest.h>

namespace TavikDesktop {
namespace {

using EventKind = SettingsInputEvent::Kind;

TEST(SettingsInputModalityTest, LastInputInTheSettingsWindowDecides) {
    constexpr SettingsWindowId settings = 1, overlay = 2;
    bool value = false;
    int writes = 0;
    SettingsInputModality modality;
    modality.keyboardNavigation = [&] { return value; };
    modality.setKeyboardNavigation = [&](bool next) {
        value = next;
        // Counts calls, not changes of value, so a write of the value already held would show up.
        ++writes;
    };
    modality.movedToWindow(settings);

    struct Step {
        const char* name;
        SettingsInputEvent event;
        bool value;
        int writes;
    };
    // The steps share one tracker and the write counts are running totals, so their order matters:
    // the first click brings the total from 1 to 2.
    const Step steps[] = {
        {"tab", {EventKind::keyDown, settings}, true, 1},
        {"second key", {EventKind::keyDown, settings}, true, 1},          // unchanged: no write
        {"command shortcut", {EventKind::keyDown, settings, true}, true, 1},
        {"click in the overlay", {EventKind::leftMouseDown, overlay}, true, 1},
        {"event without window", {EventKind::leftMouseDown, std::nullopt}, true, 1},
        {"other event", {EventKind::other, settings}, true, 1},
        {"click", {EventKind::leftMouseDown, settings}, false, 2},
        {"second click", {EventKind::rightMouseDown, settings}, false, 2},
        {"key in the overlay", {EventKind::keyDown, overlay}, false, 2},
    };
    for (const Step& step : steps) {
        modality.handle(step.event);
        EXPECT_EQ(value, step.value) << step.name;
        EXPECT_EQ(writes, step.writes) << step.name;
    }

    // Moved to the overlay window, the old window's events no longer count.
    modality.movedToWindow(overlay);
    modality.handle({EventKind::keyDown, settings});
    EXPECT_FALSE(value);
    modality.handle({EventKind::keyDown, overlay});
    EXPECT_TRUE(value);

    modality.removed();
    EXPECT_FALSE(modality.isWatching());
    modality.handle({EventKind::leftMouseDown, overlay});
    // Removal leaves the flag as it was; the click after it would have turned it off.
    EXPECT_TRUE(value);
}

} // namespace
} // namespace TavikDesktop
