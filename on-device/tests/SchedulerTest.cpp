/*
 * Tests the order in which the inference scheduler admits operations, its queue limit,
 * cancellation and its statistics. A typical test occupies the scheduler with a gated operation,
 * submits others behind it, then opens the gate and compares the labels in the order they ran.
 * Tasks and scheduler share one manual executor, which moves only when a helper calls
 * runUntilIdle(), and time passes only when a test advances the virtual clock. The waiting times
 * in the summaries are therefore exact.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "Foundation/ServiceError.hpp"
#include "Scheduler/InferenceScheduler.hpp"

namespace TavikOnDevice {
namespace {

using namespace TavikServices;
using Priority = InferenceScheduler::Priority;
using tavik::platform::ManualExecutor;
using tavik::platform::VirtualClock;

// Everything runs on one manual executor, so each step of a test is deterministic.
class SchedulerTest : public ::testing::Test {
protected:
    std::shared_ptr<ManualExecutor> loop = std::make_shared<ManualExecutor>();
    std::shared_ptr<VirtualClock> clock = std::make_shared<VirtualClock>();
    // Built from the two members above, so it has to be declared after them.
    std::shared_ptr<InferenceScheduler> scheduler = InferenceScheduler::make(clock, SerialExecutor::over(loop));
    std::vector<std::string> order;
    std::vector<Continuation<void>> gates;

    // An operation that records its label, then waits until the test opens its gate.
    std::function<Async<void>()> gated(std::string label) {
        // The captures live in the function object and not in the coroutine frame, so that object
        // must still exist when the body starts.
        return [this, label]() -> Async<void> {
            order.push_back(label);
            // Storing the continuation leaves the operation unfinished, which keeps the scheduler
            // occupied until openGate() resumes it.
            co_await suspendWith<void>([this](Continuation<void> c) { gates.push_back(std::move(c)); });
        };
    }
    std::function<Async<void>()> instant(std::string label) {
        return [this, label]() -> Async<void> {
            order.push_back(label);
            // Makes the lambda a coroutine; without it the body would be a plain function that
            // returns no Async.
            co_return;
        };
    }
    Task<void> submit(std::string label, Priority priority, std::function<Async<void>()> operation) {
        auto task = spawn(loop, [s = scheduler, label, priority, operation] {
            return s->run<void>(label, priority, operation);
        });
        // Running to idle before returning puts each submission in the queue, or runs it, before
        // the next is made. Submission order is thus call order. Dropping the returned task does
        // not stop the operation.
        loop->runUntilIdle();
        return task;
    }
    void openGate() {
        ASSERT_FALSE(gates.empty());
        // Taken out of the list before it is resumed, since resuming may run another gated
        // operation that appends to the same vector.
        auto gate = std::move(gates.front());
        gates.erase(gates.begin());
        gate.resume();
        loop->runUntilIdle();
    }
    std::string summary() {
        auto task = spawn(loop, [s = scheduler] { return s->summary(); });
        loop->runUntilIdle();
        return task.get();
    }
    static std::string failure(Task<void>& task) {
        try {
            task.get();
        } catch (const ServiceError& error) {
            return error.code() + " / " + error.message();
        } catch (const TaskCancelled&) {
            return "cancelled";
        }
        return "none";
    }
};

TEST_F(SchedulerTest, AdmitsByPriorityThenSubmissionOrder) {
    // The holder has preview priority yet finishes first: a running operation is not displaced by
    // more urgent ones, which only compete for the next turn.
    auto holder = submit("hold", Priority::preview, gated("hold"));
    submit("preview", Priority::preview, instant("preview"));
    submit("auxiliary", Priority::auxiliary, instant("auxiliary"));
    submit("realtime 1", Priority::realtime, instant("realtime 1"));
    submit("realtime 2", Priority::realtime, instant("realtime 2"));
    openGate();
    EXPECT_EQ(order, (std::vector<std::string>{"hold", "realtime 1", "realtime 2", "auxiliary", "preview"}));
    // Idle again: the next submission runs at once.
    submit("next", Priority::preview, instant("next"));
    EXPECT_EQ(order.back(), "next");
}

TEST_F(SchedulerTest, TranslationIsPassedOverAtMostEightTimes) {
    auto holder = submit("hold", Priority::realtime, gated("hold"));
    submit("translation", Priority::translation, instant("translation"));
    // All nine are more urgent than the waiting translation. r1 to r8 pass it, which uses up its
    // eight, so it runs before r9.
    for (int i = 1; i <= 9; ++i) submit("r" + std::to_string(i), Priority::realtime, instant("r" + std::to_string(i)));
    openGate();
    EXPECT_EQ(order, (std::vector<std::string>{"hold", "r1", "r2", "r3", "r4", "r5", "r6", "r7", "r8", "translation", "r9"}));
}

TEST_F(SchedulerTest, SixtyFifthWaiterIsRefused) {
    auto holder = submit("hold", Priority::realtime, gated("hold"));
    std::vector<Task<void>> waiters;
    // The holder is running and does not count as a waiter. 63 here and one more below fill the
    // queue to 64, and the next is refused.
    for (int i = 0; i < 63; ++i) waiters.push_back(submit("w", Priority::preview, instant("w")));
    auto sixtyFourth = submit("w", Priority::preview, instant("w"));
    auto sixtyFifth = submit("w", Priority::preview, instant("w"));
    EXPECT_EQ(failure(sixtyFifth), "inference_backpressure / The on-device inference queue is full");
    // Just the first nine characters are compared, which end with the space after the number.
    EXPECT_EQ(summary().substr(0, 9), "queue=64 ");
    openGate();
    EXPECT_EQ(failure(sixtyFourth), "none");
    // The holder plus 64 waiters; the refused operation never ran.
    EXPECT_EQ(order.size(), 65u);
}

TEST_F(SchedulerTest, CancelledWaiterLeavesTheQueue) {
    auto holder = submit("hold", Priority::realtime, gated("hold"));
    auto waiter = submit("waiter", Priority::realtime, instant("waiter"));
    clock->advance(std::chrono::milliseconds(3));
    EXPECT_EQ(summary(), "queue=1 oldest=3.0ms cancelled=0");
    // Cancelling takes the waiter out while the holder is still running, so the queue is empty
    // before the gate opens and its label never appears.
    waiter.cancel();
    loop->runUntilIdle();
    EXPECT_EQ(failure(waiter), "cancelled");
    EXPECT_EQ(summary(), "queue=0 oldest=0.0ms cancelled=1");
    openGate();
    EXPECT_EQ(failure(holder), "none");
    EXPECT_EQ(order, (std::vector<std::string>{"hold"}));
}

TEST_F(SchedulerTest, FailingOperationIsCountedAndHandsTheSchedulerOn) {
    EXPECT_EQ(summary(), "queue=0 oldest=0.0ms cancelled=0");
    auto holder = submit("asr", Priority::realtime, gated("asr"));
    auto failing = submit("lid", Priority::auxiliary, [this]() -> Async<void> {
        // The operation moves the clock itself, giving it a running time of 2 ms before it fails.
        clock->advance(std::chrono::milliseconds(2));
        throw ServiceError("model_output", "bad output");
        co_return;
    });
    // This 5 ms is both the running time of asr and the waiting time of lid. With one sample each,
    // the mean, the percentiles and the maximum coincide. The failure counts as a run (n=1), not
    // as a cancellation.
    clock->advance(std::chrono::milliseconds(5));
    openGate();
    EXPECT_EQ(failure(failing), "model_output / bad output");
    EXPECT_EQ(summary(), "queue=0 oldest=0.0ms cancelled=0"
                         " | asr n=1 host_mean=5.0ms wait=0.0ms wait_p95=0.0ms wait_p99=0.0ms host_max=5.0ms"
                         " | lid n=1 host_mean=2.0ms wait=5.0ms wait_p95=5.0ms wait_p99=5.0ms host_max=2.0ms");
    submit("next", Priority::preview, instant("next"));
    EXPECT_EQ(order.back(), "next");
}

TEST(SchedulerPriority, RawValues) {
    EXPECT_EQ(InferenceScheduler::priority(0), Priority::realtime);
    EXPECT_EQ(InferenceScheduler::priority(3), Priority::preview);
    EXPECT_EQ(InferenceScheduler::priority(4), std::nullopt);
    EXPECT_EQ(InferenceScheduler::priority(-1), std::nullopt);
}

} // namespace
} // namespace TavikOnDevice
