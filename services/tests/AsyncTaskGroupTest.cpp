/*
 * Checks that a TaskGroup can cancel, await and outlast its tasks, and that spawned member
 * coroutines keep their object alive. Long sleeps on a virtual clock stand for work that doesn't
 * end by itself. The tests drain a manual executor between steps, so each check sees a settled
 * state.
 */
#include "Async/Async.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>

#include "clock/Clock.h"

using namespace TavikServices;
using namespace std::chrono_literals;

namespace {

// run() drains ready work without moving the clock, so a sleeping task stays pending until the
// clock is advanced or the task is cancelled.
struct Manual {
    std::shared_ptr<ManualExecutor> executor = std::make_shared<ManualExecutor>();
    std::shared_ptr<tavik::platform::VirtualClock> clock = std::make_shared<tavik::platform::VirtualClock>();
    void run() { executor->runUntilIdle(); }
};

Async<void> sleeper(ClockRef clock, tavik::platform::Duration duration) { co_await sleepFor(clock, duration); }

} // namespace

TEST(AsyncTaskGroupTest, CancelAllEndsEveryRunningTaskAndWaitAllThenCompletes) {
    Manual loop;
    TaskGroup group;
    auto first = group.start(loop.executor, sleeper(loop.clock, 1h));
    auto second = group.start(loop.executor, sleeper(loop.clock, 2h));
    auto waiter = spawn(loop.executor, group.waitAll());
    loop.run();
    EXPECT_EQ(group.running(), 2u);
    EXPECT_FALSE(waiter.isDone());

    group.cancelAll();
    loop.run();
    EXPECT_EQ(group.running(), 0u);
    ASSERT_TRUE(waiter.isDone());
    // The wait ends normally although both tasks ended by cancellation; their errors stay with
    // their own handles.
    EXPECT_NO_THROW(waiter.result());
    EXPECT_THROW(first.result(), TaskCancelled);
    EXPECT_THROW(second.result(), TaskCancelled);
}

TEST(AsyncTaskGroupTest, WaitAllWaitsForTasksThatEndOnTheirOwnAndKeepsTheirErrors) {
    Manual loop;
    TaskGroup group;
    auto ok = group.start(loop.executor, sleeper(loop.clock, 1s));
    auto failing = group.start(loop.executor, []() -> Async<int> {
        co_await yieldNow();
        throw std::runtime_error("failed");
    });
    auto waiter = spawn(loop.executor, group.waitAll());
    loop.run();
    // The failure can be read at once, while the group still waits for the sleeper.
    EXPECT_THROW(failing.result(), std::runtime_error);
    EXPECT_FALSE(waiter.isDone()) << "one task still sleeps";
    loop.clock->advance(1s);
    loop.run();
    EXPECT_TRUE(ok.isDone());
    ASSERT_TRUE(waiter.isDone());
    EXPECT_NO_THROW(waiter.result());
}

TEST(AsyncTaskGroupTest, AnEmptyGroupIsIdleAndTasksStartedAfterCancelAllRun) {
    Manual loop;
    TaskGroup group;
    auto idle = spawn(loop.executor, group.waitAll());
    loop.run();
    EXPECT_TRUE(idle.isDone());

    // Cancelling affects only what runs at that moment, so the task started next still returns 7.
    group.cancelAll();
    auto later = group.start(loop.executor, []() -> Async<int> { co_return 7; });
    loop.run();
    EXPECT_EQ(later.result(), 7);
    group.join();
}

TEST(AsyncTaskGroupTest, DestroyingTheGroupCancelsWhatStillRuns) {
    Manual loop;
    // Declared outside the block so that the result can be read once the group is gone.
    Task<void> task;
    {
        TaskGroup group;
        task = group.start(loop.executor, sleeper(loop.clock, 1h));
        loop.run();
    }
    // Drains the loop again so that the cancelled coroutine can finish before its result is read.
    loop.run();
    EXPECT_THROW(task.result(), TaskCancelled);
}

namespace {

// A component whose member coroutine is spawned with the owner held by the task.
class Counter {
public:
    Async<int> add(int amount) {
        // Yielding first means value_ is touched after a suspension, when the caller may already
        // have dropped its reference.
        co_await yieldNow();
        value_ += amount;
        co_return value_;
    }
    static inline int alive = 0;
    Counter() { ++alive; }
    ~Counter() { --alive; }

private:
    int value_ = 0;
};

} // namespace

TEST(AsyncTaskGroupTest, SpawnedMemberCoroutinesHoldTheirObject) {
    Manual loop;
    auto counter = std::make_shared<Counter>();
    auto task = spawn(loop.executor, counter, &Counter::add, 5);
    TaskGroup group;
    auto grouped = group.start(loop.executor, counter, &Counter::add, 2);
    // Drops the test's own reference before the loop has run, which leaves the tasks as the only
    // owners.
    counter.reset();
    EXPECT_EQ(Counter::alive, 1) << "the queued tasks keep the object";
    loop.run();
    EXPECT_EQ(task.result(), 5);
    // Both calls add to the same object in start order: 0 + 5 gives 5, then 5 + 2 gives 7.
    EXPECT_EQ(grouped.result(), 7);
    // The finished tasks have let go of the object even though their handles still exist.
    EXPECT_EQ(Counter::alive, 0);
}
