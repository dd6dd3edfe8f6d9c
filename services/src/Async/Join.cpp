/*
 * Waits for a spawned task through a one-shot continuation: helper tasks on the shared pool resume
 * the waiting coroutine when the awaited task or a timer ends. The first resume wins and later
 * ones are ignored. joinWithin repeats endsWithin for each period of the limit, while join runs
 * the same race without a timer.
 */
#include "Async/Join.hpp"

#include <memory>
#include <mutex>
#include <optional>

#include "Async/Executors.hpp"

namespace TavikServices {

Async<void> settle(Task<void> task) {
    if (!task) co_return;
    try {
        co_await task.value();
    } catch (...) {
    }
}

namespace {

Async<void> resumeAfter(Task<void> task, Continuation<void> continuation) {
    co_await settle(task);
    continuation.resume();
}

struct JoinState {
    std::mutex mutex;
    bool cancelled = false;
    std::optional<Continuation<void>> continuation;
};

// Waits until `task` or, when there is one, `timer` ends; true when the task did.
Async<bool> firstToEnd(Task<void> task, Task<void> timer) {
    auto state = std::make_shared<JoinState>();
    CancellationHandler onCancel([state] {
        std::optional<Continuation<void>> continuation;
        {
            std::lock_guard lock(state->mutex);
            state->cancelled = true;
            continuation = state->continuation;
        }
        if (continuation) continuation->resumeThrowing(TaskCancelled());
    });
    auto registrar = [&](Continuation<void> continuation) {
        {
            std::lock_guard lock(state->mutex);
            // Cancellation can arrive before the continuation is stored. Under the shared mutex,
            // either the handler finds the continuation or this check sees the flag, so the
            // cancellation is not lost.
            if (state->cancelled) {
                continuation.resumeThrowing(TaskCancelled());
                return;
            }
            state->continuation = continuation;
        }
        spawn(ThreadPool::shared().executor(), resumeAfter(task, continuation));
        if (timer) spawn(ThreadPool::shared().executor(), resumeAfter(timer, continuation));
    };
    co_await suspendWith<void>(registrar);
    // Asks the task rather than the winner of the race, so a task that ended just after the timer
    // still counts as ended.
    co_return task.isDone();
}

} // namespace

Async<void> join(Task<void> task) {
    checkCancellation();
    if (!task) co_return;
    co_await firstToEnd(task, Task<void>());
    task.result();
}

Async<void> joinWithin(Task<void> task, ClockRef clock, Duration limit, ServiceError late,
                       std::function<std::uint64_t()> progress) {
    checkCancellation();
    if (!task) co_return;
    while (true) {
        const std::uint64_t before = progress ? progress() : 0;
        bool ended = false;
        try {
            ended = co_await endsWithin(task, clock, limit);
        } catch (...) {
            task.cancel(); // the caller was cancelled: so is the awaited task
            throw;
        }
        if (ended) break;
        // With a limit of 10 s and a count going 5, 8, 8, the first period is followed by another
        // and the second ends with late.
        if (!progress || progress() == before) {
            task.cancel();
            throw late;
        }
    }
    task.result();
}

Async<bool> endsWithin(Task<void> task, ClockRef clock, Duration limit) {
    checkCancellation();
    if (!task) co_return true;
    // Spawned without a link to the caller's cancellation, so both exits below cancel it;
    // otherwise it would sleep on until the limit.
    Task<void> timer = spawn(ThreadPool::shared().executor(), sleepFor(std::move(clock), limit));
    bool ended = false;
    try {
        ended = co_await firstToEnd(task, timer);
    } catch (...) {
        timer.cancel();
        throw;
    }
    timer.cancel();
    co_return ended;
}

} // namespace TavikServices
