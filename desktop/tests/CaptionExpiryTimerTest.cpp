/*
 * Runs caption expiry on a clock and a main loop that the test moves by hand, so deadlines can be
 * checked to a hundredth of a second without waiting. The lifetime computes the next deadline, the
 * timer wakes at it, and the callback expires captions and asks for the next deadline until there
 * is none. Advancing the clock makes a wake-up due, but its callback runs when the main loop is
 * next run, so both steps are needed, in that order.
 */
#include "captions/CaptionExpiryTimer.hpp"
#include "captions/CaptionLifetime.hpp"

#include <gtest/gtest.h>

#include "CaptionTestSupport.hpp"

using namespace CaptionTest;
using namespace std::chrono_literals;
using TavikDesktop::CaptionExpiryTimer;
using TavikDesktop::CaptionLifetime;
using tavik::platform::Instant;
using tavik::platform::ManualMainLoop;
using tavik::platform::VirtualClock;

namespace {

// The desktop's caption ageing on a virtual uptime clock: each snapshot is merged at the clock's
// time and the expiry task is rescheduled; when it wakes it expires and reschedules.
struct Ageing {
    std::shared_ptr<VirtualClock> clock = std::make_shared<VirtualClock>(Instant::fromSeconds(100));
    std::shared_ptr<ManualMainLoop> main = std::make_shared<ManualMainLoop>();
    CaptionExpiryTimer timer{clock, main};
    CaptionLifetime lifetime;
    double linger = 5;
    std::vector<double> emptiedAt;

    double now() const { return clock->now().seconds(); }

    // Due wake-ups run first and captions past their deadline are expired before the new snapshot
    // is merged; otherwise the merge would still find a caption that should have left.
    void snapshotAt(double at, std::vector<Caption> captions) {
        clock->advanceTo(Instant::fromSeconds(at));
        main->runUntilIdle();
        lifetime.expire(now(), linger);
        lifetime.update(snapshot(std::move(captions)), now(), linger);
        reschedule();
    }

    void reschedule() {
        timer.reschedule(lifetime.nextExpiry(linger), [this] {
            // Counted before expiring, so that a time is recorded when the last caption leaves and
            // not again on a wake-up that finds nothing.
            const auto live = lifetime.entries.size();
            lifetime.expire(now(), linger);
            if (live && lifetime.entries.empty()) emptiedAt.push_back(now());
            reschedule();
        });
    }

    void runUntil(double at) {
        clock->advanceTo(Instant::fromSeconds(at));
        main->runUntilIdle();
    }
};

} // namespace

TEST(CaptionExpiryTimerTest, CaptionsLeaveAtTheirDeadlines) {
    struct Case {
        const char* name;
        std::vector<std::pair<double, Caption>> snapshots;
        // With a linger of 5, a settled caption leaves at 100 + 5 = 105 and a partial one two
        // seconds later, at 107. The translation arriving at 104 restarts the five seconds: 104 +
        // 5 = 109.
        double expected;
    } cases[] = {
        {"settled", {{100, caption(1, "a")}}, 105},
        {"partial", {{100, caption(1, "a", "partial")}}, 107},
        {"translated later", {{100, caption(1, "a")}, {104, translated(caption(1, "a"), "甲")}}, 109},
    };
    for (const auto& c : cases) {
        Ageing ageing;
        for (const auto& [at, caption] : c.snapshots) ageing.snapshotAt(at, {caption});
        ageing.runUntil(c.expected - 0.01);
        EXPECT_EQ(ageing.lifetime.entries.size(), 1u) << c.name;
        ageing.runUntil(c.expected);
        EXPECT_EQ(ageing.emptiedAt, std::vector<double>{c.expected}) << c.name;
        EXPECT_FALSE(ageing.timer.scheduled()) << c.name;
    }
}

TEST(CaptionExpiryTimerTest, AnUnchangedCaptionLeavesAtThirtySeconds) {
    Ageing ageing;
    ageing.linger = 8;
    ageing.snapshotAt(100, {caption(1, "still"), caption(2, "a")});
    // Updates come at most six seconds apart, within the linger of eight, so the changing text
    // keeps caption 2 alive while caption 1 reaches its own limit at 100 + 30 = 130.
    for (double at : {106.0, 112.0, 118.0, 124.0, 129.0}) ageing.snapshotAt(at, {caption(1, "still"), caption(2, "a" + std::to_string(at))});
    ageing.runUntil(129.99);
    EXPECT_EQ(ageing.lifetime.entries.size(), 2u);
    ageing.runUntil(130);
    EXPECT_EQ(ageing.lifetime.entries.size(), 1u);
    EXPECT_TRUE(ageing.lifetime.expired.count(key(1)));
    // Caption 2 last changed at 129, so it leaves at 129 + 8 = 137.
    ageing.runUntil(137);
    EXPECT_EQ(ageing.emptiedAt, std::vector<double>{137});
}

TEST(CaptionExpiryTimerTest, SpeechKeepsCaptionsUntilItStops) {
    Ageing ageing;
    ageing.snapshotAt(100, {caption(1, "talking")});
    ageing.runUntil(104);
    // Heard at 103.8, reported at 104: the captions stay until 108.8.
    ageing.lifetime.expire(ageing.now(), ageing.linger);
    ageing.lifetime.noteSpeechActivity(0, 1, 103.8, ageing.now());
    // Noting speech moves the lifetime's deadline but leaves the timer on the old one, 105, so it
    // has to be rescheduled.
    ageing.reschedule();
    ageing.runUntil(106);
    EXPECT_EQ(ageing.lifetime.entries.size(), 1u);
    ageing.runUntil(108.8);
    EXPECT_EQ(ageing.emptiedAt, std::vector<double>{108.8});
}

TEST(CaptionExpiryTimerTest, ReschedulingReplacesTheWakeUp) {
    auto clock = std::make_shared<VirtualClock>(Instant::fromSeconds(10));
    auto main = std::make_shared<ManualMainLoop>();
    std::vector<int> fired;
    {
        CaptionExpiryTimer timer(clock, main);
        timer.reschedule(12, [&] { fired.push_back(1); });
        timer.reschedule(11, [&] { fired.push_back(2); });
        // Moves from 10 to 13, past both deadlines, so a surviving first request would show up in
        // fired.
        clock->advance(3s);
        main->runUntilIdle();
        EXPECT_EQ(fired, std::vector<int>{2});

        // Woken but not yet run on the main thread when it is replaced: nothing.
        timer.reschedule(14, [&] { fired.push_back(3); });
        clock->advance(1s);
        timer.reschedule(std::nullopt, {});
        main->runUntilIdle();
        EXPECT_EQ(fired, std::vector<int>{2});

        // Already due: runs at the next turn of the main loop.
        timer.reschedule(5, [&] { fired.push_back(4); });
        main->runUntilIdle();
        EXPECT_EQ(fired, (std::vector<int>{2, 4}));
        timer.reschedule(20, [&] { fired.push_back(5); });
    }
    // The clock goes from 14 to 24, past the 20 of the last request. The timer left scope before
    // that, and its destruction has to remove the clock's timer as well as silence the callback.
    clock->advance(10s);
    main->runUntilIdle();
    EXPECT_EQ(fired, (std::vector<int>{2, 4}));
    EXPECT_EQ(clock->pendingTimers(), 0u);
}
