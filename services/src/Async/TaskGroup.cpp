/*
 * Keeps running tasks in a list inside a shared state block under one mutex; waits and completion
 * callbacks can hold that block after the group is gone. A task leaves the list when it ends, and
 * the exit that empties it wakes blocked threads and suspended coroutines alike.
 */
#include "Async/TaskGroup.hpp"

#include <algorithm>

namespace TavikServices {

TaskGroup::TaskGroup() : state_(std::make_shared<State>()) {}

TaskGroup::~TaskGroup() { cancelAll(); }

std::uint64_t TaskGroup::track(std::shared_ptr<detail::TaskState> task) {
    std::lock_guard lock(state_->mutex);
    std::uint64_t id = state_->nextId++;
    state_->running.emplace_back(id, std::move(task));
    return id;
}

// Only a call that leaves the list empty goes on to wake anyone. Waiters run after the lock is
// released, because resumed code may call the group again and the mutex is not recursive.
void TaskGroup::finished(State& state, std::uint64_t id) {
    std::vector<std::function<void()>> waiters;
    {
        std::lock_guard lock(state.mutex);
        std::erase_if(state.running, [id](const auto& entry) { return entry.first == id; });
        if (!state.running.empty()) return;
        waiters.swap(state.waiters);
    }
    state.idle.notify_all();
    for (auto& waiter : waiters) waiter();
}

void TaskGroup::cancelAll() {
    std::vector<std::shared_ptr<detail::TaskState>> tasks;
    {
        std::lock_guard lock(state_->mutex);
        for (auto& entry : state_->running) tasks.push_back(entry.second);
    }
    // Outside the lock: cancellation handlers run here and may end tasks of this group at once.
    for (auto& task : tasks) task->cancel();
}

Async<void> TaskGroup::waitAll() {
    auto state = state_;
    auto registrar = [state](Continuation<void> continuation) {
        {
            // One lock covers the check and the push, so the last task cannot finish between them
            // and leave this waiter stranded.
            std::lock_guard lock(state->mutex);
            if (!state->running.empty()) {
                state->waiters.push_back([continuation] { continuation.resume(); });
                return;
            }
        }
        continuation.resume();
    };
    co_await suspendWith<void>(registrar);
}

void TaskGroup::join() {
    std::unique_lock lock(state_->mutex);
    state_->idle.wait(lock, [&] { return state_->running.empty(); });
}

std::size_t TaskGroup::running() const {
    std::lock_guard lock(state_->mutex);
    return state_->running.size();
}

} // namespace TavikServices
