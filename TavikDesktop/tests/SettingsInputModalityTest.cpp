/*
 * Feeds a fixed sequence of input events to one SettingsInputModality and checks the
 * keyboard-navigation flag along the way. The flag lives in the test and is reached through two
 * callbacks; counting the writes exposes redundant ones. Afterwards the watched window is changed
 * and finally removed.
 */
#include "SettingsInputModality.hpp"

#include <gtest/gtest.h>

namespace TavikDesktop {
namespace {

using Kind = SettingsInputEvent::Kind;

TEST(SettingsInputModalityTest, LastInputInTheSettingsWindowDecides) {
    constexpr SettingsWindowId settings = 1, overlay = 2;
    bool value = false;
    int writes = 0;
    SettingsInputModality modality;
    modality.keyboardNavigation = [&] { return value; };
    modality.setKeyboardNavigation = [&](bool next) {
        value = next;
        ++writes;
    };
    modality.movedToWindow(settings);

    // Each step continues from the state the one before it left, so their order matters; writes is
    // a running total.
    struct Step {
        const char* name;
        SettingsInputEvent event;
        bool value;
        int writes;
    };
    const Step steps[] = {
        {"tab", {Kind::keyDown, settings}, true, 1},
        {"second key", {Kind::keyDown, settings}, true, 1},          // unchanged: no write
        {"command shortcut", {Kind::keyDown, settings, true}, true, 1},
        {"click in the overlay", {Kind::leftMouseDown, overlay}, true, 1},
        {"event without window", {Kind::leftMouseDown, std::nullopt}, true, 1},
        {"other event", {Kind::other, settings}, true, 1},
        {"click", {Kind::leftMouseDown, settings}, false, 2},
        {"second click", {Kind::rightMouseDown, settings}, false, 2},
        {"key in the overlay", {Kind::keyDown, overlay}, false, 2},
    };
    for (const Step& step : steps) {
        modality.handle(step.event);
        EXPECT_EQ(value, step.value) << step.name;
        EXPECT_EQ(writes, step.writes) << step.name;
    }

    // Moved to the overlay window, the old window's events no longer count.
    modality.movedToWindow(overlay);
    modality.handle({Kind::keyDown, settings});
    EXPECT_FALSE(value);
    modality.handle({Kind::keyDown, overlay});
    EXPECT_TRUE(value);

    // The flag is true here, so a click that still counted would turn it false; staying true shows
    // that events are ignored after removal.
    modality.removed();
    EXPECT_FALSE(modality.isWatching());
    modality.handle({Kind::leftMouseDown, overlay});
    EXPECT_TRUE(value);
}

} // namespace
} // namespace TavikDesktop
