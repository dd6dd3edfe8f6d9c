/*
 * Checks how sleeping coroutines behave on a virtual clock: when they wake, in which order, and
 * how cancellation ends them. Nothing waits in real time, because each test moves the clock itself
 * and then drains the executor. A task has to be run up to its sleep before the clock moves, or
 * its deadline would be counted from the later time.
 */
#include "Async/Async.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

using namespace TavikServices;
using namespace std::chrono_literals;
using tavik::platform::VirtualClock;

namespace {

struct SleepFixture : ::testing::Test {
    std::shared_ptr<ManualExecutor> loop = std::make_shared<ManualExecutor>();
    std::shared_ptr<VirtualClock> clock = std::make_shared<VirtualClock>();

    // Moving the clock makes timers due; draining the loop afterwards lets the woken coroutines
    // run on.
    void advance(Duration by) {
        clock->advance(by);
        loop->runUntilIdle();
    }
};

} // namespace

TEST_F(SleepFixture, SleepCompletesExactlyWhenTheClockPassesItsDeadline) {
    auto task = spawn(loop, [clock = clock]() -> Async<Instant> {
        co_await sleepFor(clock, 100ms);
        co_return clock->now();
    });
    loop->runUntilIdle();
    advance(99ms);
    EXPECT_FALSE(task.isDone());
    advance(1ms);
    ASSERT_TRUE(task.isDone());
    EXPECT_EQ(task.result(), Instant{100ms});
}

TEST_F(SleepFixture, SleepsWakeInDeadlineOrder) {
    std::vector<std::string> woke;
    auto sleeper = [&](std::string name, Duration d) {
        // The name and duration are copied because sleeper() returns before the coroutine
        // finishes.
        return spawn(loop, [&, name, d]() -> Async<void> {
            co_await sleepFor(clock, d);
            woke.push_back(name);
        });
    };
    auto a = sleeper("30ms", 30ms);
    auto b = sleeper("10ms", 10ms);
    auto c = sleeper("20ms", 20ms);
    loop->runUntilIdle();
    // One step passes all three deadlines, so the order must come from the deadlines and not from
    // the start order or separate steps.
    advance(1s);
    EXPECT_EQ(woke, (std::vector<std::string>{"10ms", "20ms", "30ms"}));
}

TEST_F(SleepFixture, CancellationEndsASleepAtOnce) {
    auto task = spawn(loop, [clock = clock]() -> Async<void> { co_await sleepFor(clock, 10s); });
    loop->runUntilIdle();
    EXPECT_EQ(clock->pendingTimers(), 1u);
    task.cancel();
    EXPECT_EQ(clock->pendingTimers(), 0u); // the timer is gone without advancing the clock
    loop->runUntilIdle();
    ASSERT_TRUE(task.isDone());
    EXPECT_THROW(task.result(), TaskCancelled);
}

TEST_F(SleepFixture, SleepInACancelledTaskFailsWithoutScheduling) {
    auto task = spawn(loop, [clock = clock]() -> Async<void> {
        co_await yieldNow();
        co_await sleepFor(clock, 1s);
    });
    // Cancelled before the loop runs, so the task must not leave a timer behind.
    task.cancel();
    loop->runUntilIdle();
    EXPECT_THROW(task.result(), TaskCancelled);
    EXPECT_EQ(clock->pendingTimers(), 0u);
}

TEST_F(SleepFixture, ElapsedDeadlineCompletesWithoutAdvancing) {
    // At 5 s the deadline of 1 s is already past.
    clock->advance(5s);
    auto task = spawn(loop, [clock = clock]() -> Async<void> { co_await sleepUntil(clock, Instant{1s}); });
    loop->runUntilIdle();
    EXPECT_TRUE(task.isDone());
    EXPECT_NO_THROW(task.result());
}

TEST_F(SleepFixture, SerialComponentRechecksStateAfterASleep) {
    // Two operations of one component: the second changes state while the first sleeps.
    auto serial = SerialExecutor::over(loop);
    bool stopped = false;
    std::vector<std::string> log;
    auto worker = spawn(loop, [&]() -> Async<void> {
        co_await switchTo(serial);
        log.push_back("work begins");
        // The sleep gives up the serial executor, which lets the other operation run in between;
        // stopped must therefore be read after waking.
        co_await sleepFor(clock, 50ms);
        log.push_back(stopped ? "work sees stop" : "work continues");
    });
    auto stopper = spawn(loop, [&]() -> Async<void> {
        co_await switchTo(serial);
        co_await sleepFor(clock, 10ms);
        stopped = true;
        log.push_back("stopped");
    });
    loop->runUntilIdle();
    // The first step reaches the stopper's deadline at 10 ms, the second the worker's at 50 ms.
    advance(10ms);
    advance(40ms);
    EXPECT_EQ(log, (std::vector<std::string>{"work begins", "stopped", "work sees stop"}));
}
