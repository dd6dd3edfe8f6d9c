/*
 * Checks that a LanguageProbeOwner runs one probe at a time and ends each with an answer, a
 * timeout or a cancellation. The tests step a ManualLoop and a virtual clock by hand, so spawned
 * probes move only when the loop is run and deadlines pass only when the clock is advanced.
 * Answering the caller and freeing the owner are separate events: the owner stays busy until the
 * work itself returns.
 */
#include <gtest/gtest.h>

#include "SpeechTestSupport.hpp"
#include "SystemSpeech/LanguageProbeOwner.hpp"

using namespace TavikServices;
using namespace TavikServices::testing;
using Outcome = LanguageSelectionDecision::Outcome;

namespace {

// Both a refused probe and one that runs out of time give this answer.
const LanguageSelectionDecision insufficient{Outcome::insufficient, std::nullopt};
const LanguageSelectionDecision english{Outcome::accepted, "en-US"};

// A probe's work that answers only when the test says so, ignoring cancellation like a recogniser
// that does not stop at once.
struct ProbeGate {
    // Holds a value only while the work is suspended and not yet answered.
    std::optional<Continuation<LanguageSelectionDecision>> waiting;
    int started = 0;

    LanguageProbeOwner::Work work() {
        return [this] { return wait(this); };
    }
    // The coroutine takes the gate as a parameter, which is copied into its frame. It therefore
    // does not depend on the lambda from work() staying alive, only on the gate itself.
    static Async<LanguageSelectionDecision> wait(ProbeGate* gate) {
        ++gate->started;
        auto registrar = [gate](Continuation<LanguageSelectionDecision> continuation) { gate->waiting = continuation; };
        co_return co_await suspendWith<LanguageSelectionDecision>(registrar);
    }
    // Needs work that has already started and is waiting. The slot is emptied before resuming, so
    // the gate can be used for another probe.
    void answer(LanguageSelectionDecision decision) { std::exchange(waiting, std::nullopt)->resume(decision); }
};

struct OwnerRig {
    ManualLoop loop;
    std::shared_ptr<tavik::platform::VirtualClock> clock = std::make_shared<tavik::platform::VirtualClock>();
    // Built from the clock and the loop, so it has to be declared after them.
    std::shared_ptr<LanguageProbeOwner> owner = LanguageProbeOwner::make(
        [clock = clock](Duration timeout) { return sleepFor(clock, timeout); }, loop.executor);

    Task<LanguageSelectionDecision> probe(ProbeGate& gate) { return spawn(loop.executor, owner->probe(std::chrono::seconds(3), gate.work())); }
    // The first run lets new probes start their timers before time moves; the second delivers the
    // timers that have expired.
    void advance(int milliseconds) {
        loop.run();
        clock->advance(std::chrono::milliseconds(milliseconds));
        loop.run();
    }
};

} // namespace

TEST(LanguageProbeOwnerTest, AnswerBeforeTheDeadlineFreesTheOwnerAtOnce) {
    OwnerRig rig;
    ProbeGate first, second;
    auto running = rig.probe(first);
    rig.loop.run();
    // A probe that arrives while another runs is turned down, not queued, so its work never
    // starts.
    auto refused = rig.probe(second);
    rig.loop.run();
    ASSERT_TRUE(refused.isDone());
    EXPECT_EQ(refused.result(), insufficient);
    EXPECT_EQ(second.started, 0);

    first.answer(english);
    rig.loop.run();
    ASSERT_TRUE(running.isDone());
    EXPECT_EQ(running.result(), english);
    EXPECT_FALSE(rig.owner->busy());
    EXPECT_EQ(rig.clock->pendingTimers(), 0u); // the deadline was cancelled

    auto next = rig.probe(second);
    rig.loop.run();
    EXPECT_EQ(second.started, 1);
    second.answer(insufficient);
    rig.loop.run();
    EXPECT_TRUE(next.isDone());
}

TEST(LanguageProbeOwnerTest, DeadlineAnswersTheCallerWhileTheWorkKeepsTheOwnerBusy) {
    OwnerRig rig;
    ProbeGate slow, other;
    auto running = rig.probe(slow);
    // One millisecond short of the three-second limit.
    rig.advance(2999);
    EXPECT_FALSE(running.isDone());
    rig.advance(1);
    ASSERT_TRUE(running.isDone());
    EXPECT_EQ(running.result(), insufficient);
    EXPECT_TRUE(rig.owner->busy());

    auto refused = rig.probe(other);
    rig.loop.run();
    EXPECT_EQ(refused.result(), insufficient);
    EXPECT_EQ(other.started, 0);

    slow.answer(english); // dropped: the probe is no longer waited for
    rig.loop.run();
    EXPECT_FALSE(rig.owner->busy());
}

TEST(LanguageProbeOwnerTest, CancelledCallerFailsAtOnceAndTheWorkIsCancelled) {
    OwnerRig rig;
    // Stays empty if the work never notices the cancellation, which would also fail the check.
    std::optional<bool> workCancelled;
    LanguageProbeOwner::Work work = [&workCancelled]() -> Async<LanguageSelectionDecision> {
        return [](std::optional<bool>* seen) -> Async<LanguageSelectionDecision> {
            // Nobody sends to this mailbox, so next() waits until it is cancelled.
            Mailbox<int> never(1);
            try {
                co_await never.next();
            } catch (const TaskCancelled&) {
                *seen = true;
                // Rethrowing ends the work, and only then is the owner free.
                throw;
            }
            co_return english;
        }(&workCancelled);
    };
    auto caller = spawn(rig.loop.executor, rig.owner->probe(std::chrono::seconds(3), std::move(work)));
    rig.loop.run();
    caller.cancel();
    rig.loop.run();
    ASSERT_TRUE(caller.isDone());
    EXPECT_THROW(caller.result(), TaskCancelled);
    EXPECT_EQ(workCancelled, true);
    EXPECT_FALSE(rig.owner->busy()); // the work returned (by failing), which frees the owner
    EXPECT_EQ(rig.clock->pendingTimers(), 0u);
}

TEST(LanguageProbeOwnerTest, AlreadyCancelledCallerStartsNothing) {
    OwnerRig rig;
    ProbeGate gate;
    auto caller = rig.probe(gate);
    // Comes before the loop first runs, so the probe begins already cancelled.
    caller.cancel();
    rig.loop.run();
    EXPECT_THROW(caller.result(), TaskCancelled);
    EXPECT_EQ(gate.started, 0);
    EXPECT_FALSE(rig.owner->busy());
}
