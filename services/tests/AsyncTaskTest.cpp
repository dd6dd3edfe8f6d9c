/*
 * Checks the coroutine layer (async functions, tasks, executors, cancellation and continuations)
 * one step at a time on a hand-driven queue. spawn only queues work on a ManualExecutor, so
 * nothing moves until a test calls run() or runOne(), and what happens between two steps can be
 * checked exactly. Results and errors are read through result() after the queue has gone idle.
 * Most locals are captured by reference in the coroutines, so they have to stay in scope until the
 * last run() of the test.
 */
#include "Async/Executors.hpp"
#include "Async/Task.hpp"
#include "Foundation/ServiceError.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using namespace TavikServices;

namespace {

// Holds the executor by shared_ptr because spawn takes it that way. run() returns once nothing is
// queued, so a task that waits for something outside the queue is simply left unfinished.
struct TaskLoop {
    std::shared_ptr<ManualExecutor> executor = std::make_shared<ManualExecutor>();
    void run() { executor->runUntilIdle(); }
};

Async<int> addOne(int value) { co_return value + 1; }

// The co_return is not reached, but it is what makes this function a coroutine. Without it the
// throw would leave the call itself, instead of being kept and raised again where the result is
// awaited or read.
Async<int> failing() {
    throw ServiceError("boom", "Failed on purpose");
    co_return 0;
}

// Two awaits in a row, then a multiplication: chain(1) gives a = 2, b = 3 and returns 30, while
// chain(0) gives 1, 2 and returns 20.
Async<int> chain(int value) {
    int a = co_await addOne(value);
    int b = co_await addOne(a);
    co_return b * 10;
}

} // namespace

TEST(AsyncTaskTest, SpawnRunsOnExecutorAndReturnsResult) {
    TaskLoop loop;
    auto task = spawn(loop.executor, chain(1));
    // Spawning must not run any of the body on the spot; the task is still pending until the loop
    // runs.
    EXPECT_FALSE(task.isDone());
    loop.run();
    ASSERT_TRUE(task.isDone());
    EXPECT_EQ(task.result(), 30);
}

TEST(AsyncTaskTest, ErrorsPropagateThroughAwaits) {
    TaskLoop loop;
    auto task = spawn(loop.executor, []() -> Async<std::string> {
        try {
            co_await failing();
        } catch (const ServiceError& error) {
            co_return error.code();
        }
        co_return "none";
    });
    // No one awaits this task, so its error has to be kept until result() is called and must not
    // escape from run().
    auto bare = spawn(loop.executor, failing());
    loop.run();
    EXPECT_EQ(task.result(), "boom");
    EXPECT_THROW(bare.result(), ServiceError);
}

TEST(AsyncTaskTest, LambdaCapturesLiveAsLongAsTheTask) {
    TaskLoop loop;
    Task<std::string> task;
    {
        // text leaves scope before the loop runs the task. The coroutine reads its own copy
        // through the lambda object, also after the yield, so the task has to keep that object
        // alive for its whole run.
        std::string text = "captured";
        task = spawn(loop.executor, [text]() -> Async<std::string> {
            co_await yieldNow();
            co_return text + "!";
        });
    }
    loop.run();
    EXPECT_EQ(task.result(), "captured!");
}

TEST(AsyncTaskTest, AwaitingAnotherTasksValue) {
    TaskLoop loop;
    auto inner = spawn(loop.executor, chain(0));
    // The inner task returns 20, so the outer one returns 21. inner is captured by copy, and both
    // handles refer to the same task.
    auto outer = spawn(loop.executor, [inner]() -> Async<int> { co_return co_await inner.value() + 1; });
    loop.run();
    EXPECT_EQ(outer.result(), 21);

    // The same path for an error: value() raises the failed task's exception inside the waiting
    // one, where it can be caught by type.
    auto failed = spawn(loop.executor, failing());
    auto waiter = spawn(loop.executor, [failed]() -> Async<std::string> {
        try {
            co_await failed.value();
        } catch (const ServiceError& error) {
            co_return error.code();
        }
        co_return "none";
    });
    loop.run();
    EXPECT_EQ(waiter.result(), "boom");
}

TEST(AsyncTaskTest, CancellationIsCooperative) {
    TaskLoop loop;
    std::vector<std::string> log;
    auto task = spawn(loop.executor, [&]() -> Async<void> {
        log.push_back("start");
        co_await yieldNow();
        log.push_back(isCancelled() ? "cancelled" : "running");
        checkCancellation();
        log.push_back("unreachable");
    });
    loop.executor->runOne(); // runs up to the yield
    // Cancelling does not interrupt the task. It resumes from the yield as usual, sees the flag
    // through isCancelled(), and ends only where checkCancellation() throws.
    task.cancel();
    EXPECT_TRUE(task.isCancelled());
    loop.run();
    EXPECT_EQ(log, (std::vector<std::string>{"start", "cancelled"}));
    try {
        task.result();
        FAIL();
    } catch (const std::exception& error) {
        EXPECT_TRUE(isCancellation(error));
    }
    // An ordinary error whose code happens to read "cancelled" must not count as a cancellation.
    EXPECT_FALSE(isCancellation(std::make_exception_ptr(ServiceError("cancelled", "Not a task cancellation"))));
    EXPECT_FALSE(isCancelled()); // outside any task
}

TEST(AsyncTaskTest, CancellationHandlerRunsAtOnceOnCancellingThread) {
    TaskLoop loop;
    std::thread::id handlerThread;
    int calls = 0;
    bool afterRemoval = false;
    auto task = spawn(loop.executor, [&]() -> Async<void> {
        {
            // The handler is registered for as long as this object lives. The inner block ends its
            // life after the yield, so the cancel that arrives during the yield finds it still
            // registered.
            CancellationHandler handler([&] {
                ++calls;
                handlerThread = std::this_thread::get_id();
            });
            co_await yieldNow();
        }
        // A handler registered after cancellation runs right away.
        CancellationHandler late([&] { afterRemoval = true; });
    });
    loop.executor->runOne();
    std::thread canceller([&] { task.cancel(); });
    // The id has to be read before join(), because a joined std::thread reports the empty id.
    std::thread::id cancellerId = canceller.get_id();
    canceller.join();
    EXPECT_EQ(calls, 1); // before the task ran again
    EXPECT_EQ(handlerThread, cancellerId);
    loop.run();
    EXPECT_TRUE(afterRemoval);
    EXPECT_EQ(calls, 1);
    task.cancel(); // a second cancel runs nothing
    EXPECT_EQ(calls, 1);
}

TEST(AsyncTaskTest, RemovedHandlerNeverRuns) {
    TaskLoop loop;
    int calls = 0;
    auto task = spawn(loop.executor, [&]() -> Async<void> {
        std::function<void()> onCancel = [&] { ++calls; };
        // addOne finishes within the first runOne(), and the handler goes with it. The cancel that
        // follows during the yield therefore finds nothing to call.
        co_await withCancellationHandler(addOne(1), onCancel);
        co_await yieldNow();
    });
    loop.executor->runOne();
    task.cancel();
    loop.run();
    EXPECT_EQ(calls, 0);
    // The task never checks for cancellation, so it ends normally although it was cancelled.
    EXPECT_NO_THROW(task.result());
}

TEST(AsyncTaskTest, ChildTasksFollowTheirParentsCancellation) {
    TaskLoop loop;
    Task<void> child;
    Task<void> unrelated;
    auto parent = spawn(loop.executor, [&]() -> Async<void> {
        // This loop ends only when checkCancellation() throws. If the parent's cancellation did
        // not reach the child, the later loop.run() would never become idle.
        child = spawnChild(loop.executor, []() -> Async<void> {
            for (;;) {
                checkCancellation();
                co_await yieldNow();
            }
        });
        unrelated = spawn(loop.executor, []() -> Async<void> { co_await yieldNow(); });
        co_await child.value();
    });
    // The first step runs the parent, which creates both tasks and then waits on the child. The
    // second step runs another queued task, so the cancel arrives with work already under way.
    loop.executor->runOne();
    loop.executor->runOne();
    parent.cancel();
    loop.run();
    EXPECT_TRUE(child.isCancelled());
    EXPECT_FALSE(unrelated.isCancelled());
    EXPECT_THROW(parent.result(), TaskCancelled);
    EXPECT_NO_THROW(unrelated.result());
}

TEST(AsyncTaskTest, SwitchingExecutorsReturnsToTheCallersExecutor) {
    TaskLoop a;
    TaskLoop b;
    std::vector<std::string> seen;
    // Names the executor that is running the calling code; "?" would mean that it is neither of
    // the two.
    auto where = [&] { return a.executor->runningInThisThread() ? "a" : b.executor->runningInThisThread() ? "b" : "?"; };
    auto onB = [&]() -> Async<int> {
        co_await switchTo(b.executor);
        seen.push_back(where());
        co_return 7;
    };
    auto task = spawn(a.executor, [&]() -> Async<int> {
        seen.push_back(where());
        // onB ends on the other executor, but the code after this await has to continue on the one
        // the caller started on.
        int v = co_await onB();
        seen.push_back(where());
        co_return v;
    });
    // Executor a goes idle here because the rest of onB is now queued on b.
    a.run();
    EXPECT_EQ(seen, (std::vector<std::string>{"a"}));
    b.run();
    // onB has finished, yet its caller's next step is only queued on a and has not run.
    EXPECT_FALSE(task.isDone());
    a.run();
    EXPECT_EQ(seen, (std::vector<std::string>{"a", "b", "a"}));
    EXPECT_EQ(task.result(), 7);
}

TEST(AsyncTaskTest, SerialExecutorInterleavesOperationsAtAwaits) {
    TaskLoop loop;
    auto serial = SerialExecutor::over(loop.executor);
    std::vector<std::string> log;
    int state = 0;
    // name is taken by value because the coroutine still uses it after the yield, when the
    // caller's argument is long gone.
    auto operation = [&](std::string name) -> Async<void> {
        co_await switchTo(serial);
        // x reads 0 and raises state to 1, then yields. y reads 1 and raises it to 2. Both then
        // resume with state at 2, so a serial executor keeps others out only between awaits, not
        // across them.
        log.push_back(name + " begin state=" + std::to_string(state));
        ++state;
        co_await yieldNow();
        // State may have changed while waiting: the other operation ran in between.
        log.push_back(name + " resume state=" + std::to_string(state));
    };
    auto first = spawn(loop.executor, [&] { return operation("x"); });
    auto second = spawn(loop.executor, [&] { return operation("y"); });
    loop.run();
    EXPECT_EQ(log, (std::vector<std::string>{"x begin state=0", "y begin state=1", "x resume state=2",
                                             "y resume state=2"}));
    EXPECT_TRUE(first.isDone() && second.isDone());
}

TEST(AsyncTaskTest, ContinuationResumesOnceWithoutSuspendingWhenReady) {
    TaskLoop loop;
    std::optional<Continuation<int>> saved;
    auto immediate = spawn(loop.executor, []() -> Async<int> {
        // Resumes before the awaiting coroutine has had a chance to suspend; the value must still
        // arrive.
        auto ready = [](Continuation<int> c) { c.resume(5); };
        co_return co_await suspendWith<int>(ready);
    });
    auto later = spawn(loop.executor, [&]() -> Async<int> {
        auto keep = [&](Continuation<int> c) { saved = c; };
        co_return co_await suspendWith<int>(keep);
    });
    loop.run();
    EXPECT_EQ(immediate.result(), 5);
    ASSERT_TRUE(saved);
    EXPECT_FALSE(later.isDone());
    // Only the first resume counts and returns true. Later values and errors are refused with
    // false, so the task ends with 9. It still needs another run() to continue.
    EXPECT_TRUE(saved->resume(9));
    EXPECT_FALSE(saved->resume(10));
    EXPECT_FALSE(saved->resumeThrowing(TaskCancelled()));
    loop.run();
    EXPECT_EQ(later.result(), 9);
}
