/*
 * Parks coroutines behind a shared flag and resumes them when it is set. A waiter leaves its
 * continuation in the shared list, and whichever of opening or cancelling removes it under the
 * mutex is the one that resumes it, so no waiter is resumed twice. Continuations run with the
 * mutex released, because the resumed code may call back into the gate.
 */
#include "Gate.hpp"

#include <algorithm>

namespace TavikServices::testing {

Gate::Gate() : state_(std::make_shared<State>()) {}

void Gate::open() {
    std::vector<std::pair<std::uint64_t, Continuation<void>>> waiters;
    {
        std::lock_guard lock(state_->mutex);
        // Flag and list change under one lock, so no waiter can join the list after it has been
        // emptied.
        state_->open = true;
        waiters.swap(state_->waiters);
    }
    for (auto& [id, continuation] : waiters) continuation.resume();
}

bool Gate::isOpen() const {
    std::lock_guard lock(state_->mutex);
    return state_->open;
}

std::size_t Gate::waiting() const {
    std::lock_guard lock(state_->mutex);
    return state_->waiters.size();
}

Async<void> Gate::wait() const {
    checkCancellation();
    auto state = state_;
    auto id = std::make_shared<std::uint64_t>(0);
    // Cancellation may arrive before the continuation is registered. No entry matches then, as ids
    // start at 1 and this one is still 0, so the handler leaves the all-ones id for the registrar
    // to find.
    CancellationHandler onCancel([state, id] {
        std::optional<Continuation<void>> continuation;
        {
            std::lock_guard lock(state->mutex);
            auto found = std::find_if(state->waiters.begin(), state->waiters.end(),
                                      [&](const auto& entry) { return entry.first == *id; });
            if (found != state->waiters.end()) {
                continuation = found->second;
                state->waiters.erase(found);
            } else {
                *id = ~std::uint64_t{0}; // cancelled before registering
            }
        }
        if (continuation) continuation->resumeThrowing(TaskCancelled());
    });
    auto registrar = [&](Continuation<void> continuation) {
        std::unique_lock lock(state->mutex);
        // A cancellation that came first wins even if the gate is open.
        if (*id == ~std::uint64_t{0}) {
            lock.unlock();
            continuation.resumeThrowing(TaskCancelled());
        } else if (state->open) {
            lock.unlock();
            continuation.resume();
        } else {
            *id = state->nextId++;
            state->waiters.emplace_back(*id, continuation);
        }
    };
    co_await suspendWith<void>(registrar);
}

Async<void> Gate::waitIgnoringCancellation() const {
    auto state = state_;
    // Without a cancellation handler, only open() can resume this waiter.
    auto registrar = [state](Continuation<void> continuation) {
        std::unique_lock lock(state->mutex);
        if (state->open) {
            lock.unlock();
            continuation.resume();
            return;
        }
        state->waiters.emplace_back(state->nextId++, continuation);
    };
    co_await suspendWith<void>(registrar);
}

} // namespace TavikServices::testing
