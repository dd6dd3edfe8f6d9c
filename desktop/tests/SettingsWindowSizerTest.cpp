/*
 * Tests how the settings window is resized to fit the measured height of its page. A measurement
 * carries the page and request it was made for; the sizer drops those that do not match the
 * navigation, and otherwise hides the content, moves the window and shows the content again when
 * the move completes. The fake window jumps to its target at once but holds back the completion,
 * so each test decides when, and in which order, moves end.
 */
#include "settings/SettingsWindowSizer.hpp"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace TavikDesktop {
namespace {

// A window that moves when told and keeps each move's completion for the test to run.
struct FakeWindow : SettingsWindowSurface {
    // The height is 640 of content plus the 52 that chromeHeight reports; expected heights in the
    // tests are built the same way.
    SettingsWindowFrame current{100, 40, 600, 640 + 52};
    // Starts at 25 and is 1000 high, so a window with its top at 40 has 985 left before it must
    // move up.
    std::optional<SettingsWindowFrame> work = SettingsWindowFrame{0, 25, 1920, 1000};
    bool visible = true;
    bool reduce = false;
    bool hidden = false;
    int shown = 0;
    std::vector<double> durations;
    std::vector<std::function<void()>> completions;
    std::function<void()> onLayout;

    SettingsWindowFrame frame() const override { return current; }
    double chromeHeight() const override { return 52; }
    std::optional<SettingsWindowFrame> workArea() const override { return work; }
    bool isVisible() const override { return visible; }
    bool reduceMotion() const override { return reduce; }
    void setContentHidden(bool value) override { hidden = value; }
    void setFrame(const SettingsWindowFrame& target, double seconds, std::function<void()> done) override {
        current = target;
        durations.push_back(seconds);
        // The completion is stored, not run. Calling it here would end the transition inside
        // setFrame and hide the state between the start and end of a move.
        completions.push_back(std::move(done));
    }
    void layoutNow() override {
        if (onLayout) onLayout();
    }
    void contentShown() override { ++shown; }
};

struct SettingsWindowSizerTest : ::testing::Test {
    std::shared_ptr<FakeWindow> window = std::make_shared<FakeWindow>();
    std::shared_ptr<SettingsNavigation> navigation = std::make_shared<SettingsNavigation>();
    std::shared_ptr<SettingsWindowSizer> sizer = SettingsWindowSizer::make(window, navigation);

    // Uses the navigation's current page and request, so the measurement counts as fresh. Tests of
    // stale ones call applyMeasurement themselves.
    void measure(double height) { sizer->applyMeasurement({navigation->page(), navigation->request(), height}); }
    void complete(std::size_t index) { window->completions.at(index)(); }
};

TEST_F(SettingsWindowSizerTest, OpeningTakesTheFirstMeasurementAtOnceThenPageChangesAnimateFromTheTop) {
    // 399.2 is rounded up to 400, and with 52 for the chrome the window becomes 452 high.
    measure(399.2);
    ASSERT_EQ(window->durations, (std::vector<double>{0})); // the first measurement is never animated
    EXPECT_EQ(window->current, (SettingsWindowFrame{100, 40, 600, 400 + 52}));
    EXPECT_TRUE(window->hidden);
    complete(0);
    EXPECT_FALSE(navigation->isTransitioning());
    EXPECT_FALSE(window->hidden);
    EXPECT_EQ(window->shown, 1);

    navigation->setPage(SettingsPage::captions);
    measure(700);
    EXPECT_EQ(window->durations.back(), 0.2);
    EXPECT_EQ(window->current, (SettingsWindowFrame{100, 40, 600, 752})); // top and left edges stay
    EXPECT_TRUE(window->hidden);
    EXPECT_TRUE(navigation->isTransitioning()); // visible only after the move
    complete(1);
    EXPECT_FALSE(window->hidden);
    EXPECT_EQ(window->shown, 2);
}

TEST_F(SettingsWindowSizerTest, MovesAtOnceWhenTheyCannotOrNeedNotBeSeen) {
    measure(400);
    complete(0);
    struct Case {
        const char* name;
        bool reduce, visible;
        double height;
    };
    // The rows depend on their order: the last asks for 600 because the one before left the window
    // at that height, so there is nothing to animate.
    const Case cases[] = {{"reduced motion", true, true, 500}, {"hidden window", false, false, 600}, {"same height", false, true, 600}};
    for (const Case& c : cases) {
        window->reduce = c.reduce;
        window->visible = c.visible;
        // Switches between two pages so that each round is a real page change with a transition to
        // end.
        navigation->setPage(navigation->page() == SettingsPage::about ? SettingsPage::general : SettingsPage::about);
        measure(c.height);
        EXPECT_EQ(window->durations.back(), 0) << c.name;
        complete(window->completions.size() - 1);
        EXPECT_FALSE(navigation->isTransitioning()) << c.name; // the transition still ends
    }
}

TEST_F(SettingsWindowSizerTest, StaleOrInvalidMeasurementsAndReplacedResizesDoNothing) {
    measure(400);
    complete(0);
    navigation->setPage(SettingsPage::shortcuts);
    // One move so far, so the resize to 500 gets completion 1 and its replacement at 520 gets
    // completion 2.
    const std::size_t moves = window->completions.size();
    for (double bad : {0.0, -5.0, std::nan(""), std::numeric_limits<double>::infinity()}) measure(bad);
    sizer->applyMeasurement({SettingsPage::general, navigation->request() - 1, 300}); // the page before the switch
    sizer->applyMeasurement({SettingsPage::general, navigation->request(), 300});     // not the page shown
    EXPECT_EQ(window->completions.size(), moves);
    EXPECT_TRUE(navigation->isTransitioning());

    measure(500);
    measure(500); // the running resize already does this
    EXPECT_EQ(window->completions.size(), moves + 1);
    measure(520); // replaces it: only the second completion ends the transition
    // The replaced resize finishes first. If its completion counted, the content would appear
    // while the window was still on its way to 520.
    complete(moves);
    EXPECT_TRUE(navigation->isTransitioning());
    complete(moves + 1);
    EXPECT_FALSE(navigation->isTransitioning());

    navigation->setPage(SettingsPage::about);
    measure(300);
    sizer->close();
    complete(window->completions.size() - 1); // completes after the close: no effect
    EXPECT_TRUE(window->hidden);
    // A copy outlives the sizer, as a window system's callback might. Running it after the reset
    // must not reach into the destroyed object.
    const std::function<void()> orphan = window->completions.back();
    sizer.reset();
    orphan(); // the sizer is gone
}

TEST_F(SettingsWindowSizerTest, TallPagesScrollInsideAWindowThatFitsTheWorkArea) {
    // 2000 plus 52 is more than the work area's 1000, so the height is capped there and the top
    // goes from 40 to 25.
    measure(2000);
    EXPECT_EQ(window->current, (SettingsWindowFrame{100, 25, 600, 1000})); // moved up just enough
    EXPECT_TRUE(sizer->contentScrolls());
    measure(1000); // with the title bar and toolbar still taller than the work area
    EXPECT_TRUE(sizer->contentScrolls());
    // 900 plus 52 is 952, which fits, so scrolling ends. The top stays at 25; the window does not
    // go back to where it was before.
    measure(900);
    EXPECT_EQ(window->current, (SettingsWindowFrame{100, 25, 600, 952}));
    EXPECT_FALSE(sizer->contentScrolls());

    window->work.reset(); // on no screen: no limit
    measure(3000);
    EXPECT_EQ(window->current.height, 3052);
}

} // namespace
} // namespace TavikDesktop
