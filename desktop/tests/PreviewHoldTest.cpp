#include "settings/PreviewHold.hpp"

#include <gtest/gtest.h>

namespace TavikDesktop {
namespace {

using Key = PreviewHold::Key;

struct PreviewHoldTest : ::testing::Test {
    struct Timer {
        tavik::platform::Duration delay;
        std::function<void()> action;
        bool cancelled = false;
    };
    std::vector<std::shared_ptr<Timer>> timers;
    std::string calls;
    std::shared_ptr<PreviewHold> hold = PreviewHold::make([this](tavik::platform::Duration delay, std::function<void()> action) {
        auto timer = std::make_shared<Timer>(Timer{delay, std::move(action)});
        timers.push_back(timer);
        return [timer] { timer->cancelled = true; };
    });

    void SetUp() override {
        hold->begin = [this] { calls += "b"; };
        hold->end = [this] { calls += "e"; };
    }
    void fire(std::size_t index) {
        if (!timers.at(index)->cancelled) timers.at(index)->action();
    }
};

TEST_F(PreviewHoldTest, EachWayOfHoldingBeginsAndEndsOnce) {
    struct Case {
        const char* name;
        std::function<void(PreviewHold&)> press;
        std::function<void(PreviewHold&)> release;
    };
    const Case cases[] = {
        {"mouse", [](PreviewHold& h) { h.mouseDown(); }, [](PreviewHold& h) { h.mouseUp(); }},
        {"space", [](PreviewHold& h) { h.keyDown(Key::space, false); }, [](PreviewHold& h) { h.keyUp(Key::space); }},
        {"return then escape", [](PreviewHold& h) { h.keyDown(Key::enter, false); },
         [](PreviewHold& h) { h.keyDown(Key::escape, false); }},
        {"mouse then focus lost", [](PreviewHold& h) { h.mouseDown(); }, [](PreviewHold& h) { h.focusLost(); }},
        {"space then removal", [](PreviewHold& h) { h.keyDown(Key::space, false); }, [](PreviewHold& h) { h.removed(); }},
    };
    for (const Case& c : cases) {
        calls.clear();
        c.press(*hold);
        c.press(*hold); // a second press while holding does not begin again
        hold->mouseDown();
        EXPECT_TRUE(hold->holding()) << c.name;
        c.release(*hold);
        c.release(*hold);
        hold->mouseUp();
        hold->focusLost();
        EXPECT_EQ(calls, "be") << c.name;
        EXPECT_FALSE(hold->holding()) << c.name;
    }
}

TEST_F(PreviewHoldTest, KeysAreConsumedOnlyWhereTheHoldUsesThem) {
    EXPECT_FALSE(hold->keyDown(Key::escape, false)); // idle: to the button's own handling
    EXPECT_FALSE(hold->keyDown(Key::other, false));
    EXPECT_FALSE(hold->keyUp(Key::space));

    EXPECT_TRUE(hold->keyDown(Key::space, false));
    EXPECT_TRUE(hold->keyDown(Key::space, true)); // repeats are swallowed and change nothing
    EXPECT_TRUE(hold->keyDown(Key::space, true));
    EXPECT_FALSE(hold->keyDown(Key::other, false));
    EXPECT_FALSE(hold->keyUp(Key::other));
    EXPECT_EQ(calls, "b");
    EXPECT_TRUE(hold->keyUp(Key::space)); // the release that ends the hold does not reach the window
    EXPECT_EQ(calls, "be");

    EXPECT_TRUE(hold->keyDown(Key::enter, true)); // a repeat alone starts nothing
    EXPECT_EQ(calls, "be");
}

TEST_F(PreviewHoldTest, AccessibilityHoldEndsAfterFiveSecondsUnlessEndedFirst) {
    hold->accessibilityPress();
    ASSERT_EQ(timers.size(), 1U);
    EXPECT_EQ(timers[0]->delay, std::chrono::seconds(5));
    fire(0);
    EXPECT_EQ(calls, "be");

    // Ended earlier by a mouse-up: the time-out is cancelled and a later hold is not cut short.
    hold->accessibilityPress();
    hold->accessibilityPress(); // a second press while holding: no new begin, a fresh time-out
    EXPECT_TRUE(timers[1]->cancelled);
    hold->mouseUp();
    EXPECT_TRUE(timers[2]->cancelled);
    hold->mouseDown();
    fire(1);
    fire(2);
    EXPECT_TRUE(hold->holding());
    EXPECT_EQ(calls, "bebeb");

    // A time-out that outlives its button does nothing.
    hold->mouseUp();
    hold->accessibilityPress();
    auto last = timers.back();
    hold.reset();
    last->action();
    EXPECT_EQ(calls, "bebebeb");
}

} // namespace
} // namespace TavikDesktop
