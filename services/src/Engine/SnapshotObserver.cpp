/*
 * Carries engine snapshots from a blocking polling thread to an asynchronous consumer. The thread
 * fetches one full snapshot, then waits repeatedly for changes, merges them into the captions it
 * retains and yields the result. The stream hands each snapshot straight to a suspended consumer
 * or else parks it in a single slot, where a newer one replaces it. Both ends share one
 * mutex-guarded state, and continuations are resumed after the mutex is released.
 */
#include "Engine/SnapshotObserver.hpp"

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include <pthread.h>

#include "Engine/CoreClient.hpp"
#include "Foundation/ServiceError.hpp"

namespace TavikServices {

// --- SnapshotStream ------------------------------------------------------------------------------

struct SnapshotStream::State {
    std::mutex mutex;
    std::optional<EngineSnapshot> pending;
    bool finished = false;
    // Kept just when the stream fails while nobody waits; the next call that finds no pending
    // snapshot takes it.
    std::exception_ptr error;
    std::optional<Continuation<std::optional<EngineSnapshot>>> waiter;
    // Tells which next() call the stored waiter belongs to, so that a cancellation handler ends
    // its own wait and not a later one.
    std::uint64_t waiterId = 0;
    std::uint64_t nextWaiterId = 1;
};

SnapshotStream::SnapshotStream() : state_(std::make_shared<State>()) {}

void SnapshotStream::yield(EngineSnapshot snapshot) {
    std::unique_lock lock(state_->mutex);
    if (state_->finished) return;
    if (state_->waiter) {
        auto waiter = std::move(*state_->waiter);
        // Moving out of an optional leaves it engaged; without the reset the next yield would
        // resume a spent continuation.
        state_->waiter.reset();
        // Resumed code may call back into the stream, which would deadlock if the mutex were still
        // held.
        lock.unlock();
        waiter.resume(std::optional<EngineSnapshot>(std::move(snapshot)));
        return;
    }
    state_->pending = std::move(snapshot);
}

// The first call decides how the stream ends. A suspended consumer learns of it at once; otherwise
// the end is recorded, and a snapshot still pending is delivered before it.
void SnapshotStream::finish(std::exception_ptr error) {
    std::unique_lock lock(state_->mutex);
    if (state_->finished) return;
    state_->finished = true;
    if (!state_->waiter) {
        state_->error = std::move(error);
        return;
    }
    auto waiter = std::move(*state_->waiter);
    state_->waiter.reset();
    lock.unlock();
    if (error)
        waiter.resumeThrowing(std::move(error));
    else
        waiter.resume(std::optional<EngineSnapshot>());
}

Async<std::optional<EngineSnapshot>> SnapshotStream::next() {
    checkCancellation();
    std::shared_ptr<State> state = state_;
    std::uint64_t id = 0;
    {
        std::lock_guard lock(state->mutex);
        // The id is drawn before the cancellation handler exists, because the handler needs it and
        // may run before a waiter is stored.
        id = state->nextWaiterId++;
    }
    CancellationHandler onCancel([state, id] {
        std::unique_lock lock(state->mutex);
        // No match means that this wait was already answered, or has not been registered yet; the
        // registration below checks for cancellation itself.
        if (!state->waiter || state->waiterId != id) return;
        auto waiter = std::move(*state->waiter);
        state->waiter.reset();
        lock.unlock();
        waiter.resumeThrowing(TaskCancelled());
    });
    // The registrar holds no owning copies: the awaiter is a named local so that nothing it owns
    // lives in a temporary of the co_await expression.
    State* raw = state.get();
    auto registration = [raw, id](Continuation<std::optional<EngineSnapshot>> continuation) {
        std::unique_lock lock(raw->mutex);
        // Tested before the end of the stream, so the last snapshot is not lost when finish()
        // follows yield() closely.
        if (raw->pending) {
            std::optional<EngineSnapshot> value = std::move(raw->pending);
            raw->pending.reset();
            lock.unlock();
            continuation.resume(std::move(value));
        } else if (raw->finished) {
            // Taking the error out makes it surface once; later calls then see a plain end.
            std::exception_ptr error = std::exchange(raw->error, nullptr);
            lock.unlock();
            if (error)
                continuation.resumeThrowing(std::move(error));
            else
                continuation.resume(std::optional<EngineSnapshot>());
        } else if (raw->waiter) {
            lock.unlock();
            continuation.resumeThrowing(
                ServiceError("multiple_consumers", "Only one snapshot stream consumer is supported"));
        } else if (isCancelled()) {
            // Covers a cancellation that came before the waiter was stored, when the handler found
            // nothing to resume. Without this check the task could stay suspended until the next
            // snapshot.
            lock.unlock();
            continuation.resumeThrowing(TaskCancelled());
        } else {
            raw->waiter = std::move(continuation);
            raw->waiterId = id;
        }
    };
    auto awaiter = suspendWith<std::optional<EngineSnapshot>>(registration);
    std::optional<EngineSnapshot> result = co_await awaiter;
    co_return result;
}

// --- SnapshotObserver ----------------------------------------------------------------------------

struct SnapshotObserver::Shared {
    std::atomic<bool> cancelled{false};
    // The loop's end.
    std::mutex groupLock;
    bool ended = false;
    std::vector<Continuation<void>> waiters;

    bool isCancelled() const { return cancelled.load(std::memory_order_acquire); }

    // Marks the end and takes the waiters under one lock, so a concurrent wait() either is in the
    // list or sees `ended`. They are resumed outside the lock.
    void leave() {
        std::vector<Continuation<void>> notify;
        {
            std::lock_guard guard(groupLock);
            ended = true;
            notify.swap(waiters);
        }
        for (auto& waiter : notify) waiter.resume();
    }
};

SnapshotObserver::SnapshotObserver(std::shared_ptr<CoreClient> core, std::int64_t historyLimit)
    : shared_(std::make_shared<Shared>()) {
    // A thread of its own: the loop blocks it for the whole wait of every engine call.
    thread_ = std::thread([core = std::move(core), historyLimit, stream = snapshots_, shared = shared_]() mutable {
        // Linux allows 15 characters for a thread name, and this one uses them all.
        pthread_setname_np(pthread_self(), "tavik.snapshots");
        poll(std::move(core), historyLimit, std::move(stream), shared);
    });
}

SnapshotObserver::~SnapshotObserver() {
    cancel();
    // The loop sees the cancellation after its current engine wait (at most one wait long); joined
    // here so that no polling outlives the observer.
    if (thread_.get_id() == std::this_thread::get_id()) {
        // A thread cannot join itself, and destroying a joinable std::thread terminates the
        // process. Detaching is possible because the static loop works on its own references, not
        // on this object.
        thread_.detach();
    } else {
        thread_.join();
    }
}

void SnapshotObserver::cancel() { shared_->cancelled.store(true, std::memory_order_release); }

Async<void> SnapshotObserver::wait() {
    std::shared_ptr<Shared> shared = shared_;
    Shared* raw = shared.get();
    auto registration = [raw](Continuation<void> continuation) {
        std::unique_lock lock(raw->groupLock);
        if (raw->ended) {
            lock.unlock();
            continuation.resume();
            return;
        }
        raw->waiters.push_back(std::move(continuation));
    };
    auto awaiter = suspendWith<void>(registration);
    co_await awaiter;
}

// Runs on the polling thread until cancellation or an exception. `retained` and `version` advance
// together, so each request describes exactly what the loop already holds.
void SnapshotObserver::poll(std::shared_ptr<CoreClient> core, std::int64_t historyLimit, SnapshotStream stream,
                            const std::shared_ptr<Shared>& shared) {
    RetainedCaptions retained;
    try {
        EngineSnapshot snapshot = core->snapshot(historyLimit, retained);
        std::uint64_t version = snapshot.version;
        stream.yield(std::move(snapshot));
        while (!shared->isCancelled()) {
            // Rebuilt for each request, since applying a change set may alter which captions are
            // retained.
            std::vector<CaptionKey> known;
            known.reserve(retained.size());
            for (const auto& entry : retained) known.push_back(entry.first);
            std::optional<SnapshotChanges> changes =
                core->snapshotChanges(version, historyLimit, known, SnapshotObserver::waitMilliseconds);
            // Nothing newer came within the wait; the loop goes round to look at the cancellation
            // flag again with the same version.
            if (!changes) continue;
            snapshot = std::move(*changes).apply(retained);
            version = snapshot.version;
            if (!shared->isCancelled()) stream.yield(std::move(snapshot));
        }
        stream.finish();
    } catch (...) {
        // Closing the client during shut-down can make the call in progress fail; after a
        // cancellation such an error counts as a normal end.
        stream.finish(shared->isCancelled() ? nullptr : std::current_exception());
    }
    // Released before leave(), so that whoever resumes from wait() no longer finds the loop
    // holding the client.
    core.reset(); // the loop holds no reference once it has ended
    shared->leave();
}

} // namespace TavikServices
