#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "Async/Task.hpp"

namespace TavikServices {

// Tasks started together and ended together, such as the activities of one audio source.
// Any thread may call every member.
//  - `start(executor, ...)` takes what `spawn` takes and tracks the task until it ends.
//  - `cancelAll()` cancels every task running now; tasks started later run normally.
//  - `waitAll()` completes once no task of the group runs (tasks started meanwhile included). It
//    does not rethrow the tasks' errors (read them through the handles `start` returns), and
//    cancelling the waiting task does not end the wait.
//  - `join()` blocks the calling thread likewise: never call it on an executor a task needs.
//  - Destroying the group cancels what still runs, without waiting.
class TaskGroup {
public:
    TaskGroup();
    ~TaskGroup();
    TaskGroup(const TaskGroup&) = delete;
    TaskGroup& operator=(const TaskGroup&) = delete;

    template <class... Args>
    auto start(ExecutorRef executor, Args&&... args) {
        auto task = spawn(std::move(executor), std::forward<Args>(args)...);
        std::uint64_t id = track(task.shared_);
        std::weak_ptr<State> weak = state_;
        task.shared_->onComplete([weak, id] {
            if (auto state = weak.lock()) finished(*state, id);
        });
        return task;
    }

    void cancelAll();
    Async<void> waitAll();
    void join();
    // Tasks started and not yet ended.
    std::size_t running() const;

private:
    struct State {
        mutable std::mutex mutex;
        std::condition_variable idle;
        std::uint64_t nextId = 1;
        std::vector<std::pair<std::uint64_t, std::shared_ptr<detail::TaskState>>> running;
        std::vector<std::function<void()>> waiters;
    };

    std::uint64_t track(std::shared_ptr<detail::TaskState> task);
    static void finished(State& state, std::uint64_t id);

    std::shared_ptr<State> state_;
};

} // namespace TavikServices
