/*
 * Suspends a coroutine until a clock timer fires or the calling task is cancelled. The timer
 * callback and the cancellation handler share one continuation, and whichever resumes it first
 * decides the outcome.
 */
#include "Async/Sleep.hpp"

namespace TavikServices {
namespace {

struct SleepState {
    std::mutex mutex;
    bool cancelled = false;
    std::optional<Continuation<void>> continuation;
    std::optional<tavik::platform::TimerId> timer;
};

} // namespace

Async<void> sleepUntil(ClockRef clock, Instant deadline) {
    checkCancellation();
    auto state = std::make_shared<SleepState>();
    CancellationHandler onCancel([state, clock] {
        std::optional<Continuation<void>> continuation;
        std::optional<tavik::platform::TimerId> timer;
        {
            std::lock_guard lock(state->mutex);
            state->cancelled = true;
            continuation = state->continuation;
            timer = state->timer;
        }
        if (timer) clock->cancel(*timer);
        if (continuation) continuation->resumeThrowing(TaskCancelled());
    });
    auto start = [&](Continuation<void> continuation) {
        std::lock_guard lock(state->mutex);
        if (state->cancelled) {
            continuation.resumeThrowing(TaskCancelled());
            return;
        }
        state->continuation = continuation;
        // If cancellation takes the lock first, the check above ends the sleep; otherwise its
        // handler finds both the continuation and the timer.
        state->timer = clock->schedule(deadline, [continuation] { continuation.resume(); });
    };
    co_await suspendWith<void>(start);
}

Async<void> sleepFor(ClockRef clock, Duration duration) {
    // The deadline is fixed when the coroutine starts, which is when it is awaited, not when
    // sleepFor is called.
    Instant deadline = clock->now() + duration;
    co_await sleepUntil(std::move(clock), deadline);
}

} // namespace TavikServices
