/*
 * Checks the clocks and the main loop, the virtual ones driven by hand and the system ones in real
 * time. A VirtualClock moves when advance is called and runs due callbacks inside that call, so
 * those tests need no locks. The system timer test waits on a condition variable instead.
 * ManualMainLoop holds posted work until runOne or runUntilIdle is called.
 */
#include "clock/Clock.h"
#include "clock/MainThread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

using namespace tavik::platform;
using namespace std::chrono_literals;

TEST(VirtualClockTest, AdvanceFiresDueTimersInDeadlineOrderAtTheirDeadline) {
    VirtualClock clock(Instant{1s});
    std::vector<std::pair<std::string, Instant>> fired;
    // The time is read when the callback runs, which shows that it sees its own deadline and not
    // the end of the advance.
    auto record = [&](std::string name) { return [&, name] { fired.emplace_back(name, clock.now()); }; };
    clock.schedule(Instant{1s + 30ms}, record("c"));
    clock.schedule(Instant{1s + 10ms}, record("a"));
    clock.schedule(Instant{1s + 10ms}, record("b")); // same deadline: scheduling order
    TimerId cancelled = clock.schedule(Instant{1s + 20ms}, record("cancelled"));
    clock.schedule(Instant{2s}, record("later"));
    EXPECT_TRUE(clock.cancel(cancelled));
    EXPECT_FALSE(clock.cancel(cancelled));

    // This stops at 1.009 s, 1 ms short of the first deadline; the next step ends at 1.100 s, past
    // three.
    clock.advance(9ms);
    EXPECT_TRUE(fired.empty());
    clock.advance(91ms);
    EXPECT_EQ(fired, (std::vector<std::pair<std::string, Instant>>{
                         {"a", Instant{1s + 10ms}}, {"b", Instant{1s + 10ms}}, {"c", Instant{1s + 30ms}}}));
    EXPECT_EQ(clock.now(), Instant{1s + 100ms});
    EXPECT_EQ(clock.pendingTimers(), 1u);
    EXPECT_EQ(clock.nextDeadline(), Instant{2s});
}

TEST(VirtualClockTest, TimersScheduledWhileFiringRunInTheSameAdvance) {
    VirtualClock clock;
    std::vector<Instant> fired;
    clock.schedule(Instant{10ms}, [&] {
        fired.push_back(clock.now());
        // The clock reads 10 ms here, so the new deadline is 15 ms and still falls within the
        // advance to 20 ms.
        clock.schedule(clock.now() + 5ms, [&] { fired.push_back(clock.now()); });
    });
    clock.advance(20ms);
    EXPECT_EQ(fired, (std::vector<Instant>{Instant{10ms}, Instant{15ms}}));
    // A deadline already reached fires at once.
    bool immediate = false;
    // The clock stands at 20 ms, so the callback runs before schedule returns.
    clock.schedule(Instant{1ms}, [&] { immediate = true; });
    EXPECT_TRUE(immediate);
}

TEST(SystemClockTest, ClocksReadTheirOwnTimelines) {
    for (const auto& clock : {Clock::continuous(), Clock::uptime(), Clock::wall()}) {
        Instant a = clock->now();
        Instant b = clock->now();
        EXPECT_LE(a, b);
    }
    EXPECT_GE(Clock::continuous()->now(), Clock::uptime()->now()); // boot time includes suspension
    EXPECT_GT(Clock::wall()->now().seconds(), 1.5e9);                // after 2017
    EXPECT_EQ(Clock::continuous(), Clock::continuous());
}

TEST(SystemClockTest, DueTimerFiresAndCancelledTimerDoesNot) {
    auto clock = Clock::uptime();
    std::mutex mutex;
    std::condition_variable cv;
    bool fired = false;
    TimerId far = clock->schedule(clock->now() + 1h, [] { FAIL() << "cancelled timer fired"; });
    clock->schedule(clock->now(), [&] {
        std::lock_guard lock(mutex);
        fired = true;
        cv.notify_all();
    });
    // Locking after scheduling leaves the callback free to take the mutex at once; the predicate
    // catches a timer that fired before the wait.
    std::unique_lock lock(mutex);
    EXPECT_TRUE(cv.wait_for(lock, 30s, [&] { return fired; }));
    EXPECT_TRUE(clock->cancel(far));
}

TEST(ManualMainLoopTest, RunsPostedWorkInOrderOnlyWhenDriven) {
    ManualMainLoop loop;
    std::vector<int> ran;
    bool onMain = false;
    loop.post([&] {
        ran.push_back(1);
        onMain = loop.isMainThread();
        loop.post([&] { ran.push_back(3); });
    });
    loop.post([&] { ran.push_back(2); });
    EXPECT_TRUE(ran.empty());
    EXPECT_FALSE(loop.isMainThread());
    EXPECT_EQ(loop.pending(), 2u);
    EXPECT_TRUE(loop.runOne());
    EXPECT_EQ(ran, (std::vector<int>{1}));
    // The first item posted 3 behind the waiting 2, so two items are left to run.
    EXPECT_EQ(loop.runUntilIdle(), 2u);
    EXPECT_EQ(ran, (std::vector<int>{1, 2, 3}));
    EXPECT_TRUE(onMain);
    EXPECT_FALSE(loop.runOne());
}
