/*
 * Drives ShortcutFeedback on a manual main loop and a virtual clock, so delays are checked to the
 * millisecond without real waiting. A test opens an operation with begin, hands the token it gets
 * to update and finish, and reads the visible title back after moving time. Together the checks
 * fix when progress appears, how long a result stays, and what an outdated token or suppression
 * does to either.
 */
#include <gtest/gtest.h>

#include "shortcuts/ShortcutFeedback.hpp"

using namespace TavikDesktop;
using Style = ShortcutFeedback::Message::Style;
using Message = ShortcutFeedback::Message;

namespace {

struct Fixture {
    // The scheduler for feedback is made from main and clock, so both must stay declared before
    // it: members are initialised in declaration order.
    std::shared_ptr<tavik::platform::ManualMainLoop> main = std::make_shared<tavik::platform::ManualMainLoop>();
    std::shared_ptr<tavik::platform::VirtualClock> clock = std::make_shared<tavik::platform::VirtualClock>();
    std::shared_ptr<ShortcutFeedback> feedback = ShortcutFeedback::make(ShortcutFeedback::scheduler(main, clock));

    // Moves the clock first and then drains the loop, so work that falls due at the new time has
    // run before the next check.
    void advance(int milliseconds) {
        clock->advance(std::chrono::milliseconds(milliseconds));
        main->runUntilIdle();
    }
    std::string shown() const { return feedback->message() ? feedback->message()->title : "-"; }
};

const Message starting{"Starting", "", Style::progress};
const Message connecting{"Connecting", "", Style::progress};
const Message started{"Started", "", Style::enabled};
const Message failed{"Failed", "No microphone", Style::failure};
const Message info{"Translation off", "", Style::information};

TEST(ShortcutFeedback, ProgressShowsOnlyAfterHalfASecond) {
    Fixture f;
    auto token = f.feedback->begin(starting);
    f.advance(499);
    EXPECT_EQ(f.shown(), "-");
    f.feedback->update(connecting, token); // not visible yet: the updated text shows when due
    EXPECT_EQ(f.shown(), "-");
    f.advance(1);
    EXPECT_EQ(f.shown(), "Connecting");
    f.feedback->finish(started, token);
    EXPECT_EQ(f.shown(), "Started");
}

TEST(ShortcutFeedback, QuickOperationShowsOnlyItsResult) {
    Fixture f;
    auto token = f.feedback->begin(starting);
    // 300 ms here and 400 ms below make 700 ms, well past the 500 ms at which progress would have
    // appeared.
    f.advance(300);
    f.feedback->finish(started, token);
    EXPECT_EQ(f.shown(), "Started");
    f.advance(400); // the cancelled progress timer never shows the progress message
    EXPECT_EQ(f.shown(), "Started");
}

TEST(ShortcutFeedback, ResultsHideAfterTheirStylesDelay) {
    struct Case {
        Message result;
        int visibleFor;
    };
    for (const auto& c : {Case{failed, 4000}, Case{info, 2000}, Case{started, 2000}}) {
        SCOPED_TRACE(c.result.title);
        Fixture f;
        f.feedback->reset();
        // No begin came first, so the token is read after reset to make sure that it is the
        // current one.
        f.feedback->finish(c.result, f.feedback->token());
        f.advance(c.visibleFor - 1);
        EXPECT_EQ(f.shown(), c.result.title);
        f.advance(1);
        EXPECT_EQ(f.shown(), "-");
    }
}

TEST(ShortcutFeedback, StaleTokensAreIgnored) {
    Fixture f;
    auto old = f.feedback->begin(starting);
    auto current = f.feedback->begin(connecting);
    // The second begin made this token outdated. Had either call taken effect, "Failed" or
    // "Starting" would be read below instead of "Connecting".
    f.feedback->finish(failed, old);
    f.feedback->update(starting, old);
    f.advance(500);
    EXPECT_EQ(f.shown(), "Connecting");
    f.feedback->finish(started, current);
    f.advance(1000);
    f.feedback->begin(starting); // hides the visible result and cancels its dismissal
    EXPECT_EQ(f.shown(), "-");
    f.advance(500);
    EXPECT_EQ(f.shown(), "Starting");
}

TEST(ShortcutFeedback, SuppressionDefersResultsAndHidesProgress) {
    Fixture f;
    auto token = f.feedback->begin(starting);
    f.advance(500);
    f.feedback->setSuppressed(true);
    EXPECT_EQ(f.shown(), "-");
    f.feedback->setSuppressed(false); // the operation still runs: its progress shows again
    EXPECT_EQ(f.shown(), "Starting");
    f.feedback->setSuppressed(true);
    f.feedback->finish(failed, token);
    // Longer than the 4000 ms of a failure: a delay counted from finish would have run out before
    // suppression ends.
    f.advance(10000);
    EXPECT_EQ(f.shown(), "-");
    f.feedback->setSuppressed(false); // shown now, for its full delay from now
    EXPECT_EQ(f.shown(), "Failed");
    f.advance(3999);
    EXPECT_EQ(f.shown(), "Failed");
    f.advance(1);
    EXPECT_EQ(f.shown(), "-");
}

} // namespace
