/*
 * Holds a queue whose items run only on request and outside its lock, so a running item may post
 * more; a thread-local pointer tells which executor's item this thread is running.
 */
#include "clock/Executor.h"

namespace tavik::platform {
namespace {
thread_local const ManualExecutor* runningManual = nullptr;
}

void ManualExecutor::post(Work work) {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(work));
}

bool ManualExecutor::runningInThisThread() const { return runningManual == this; }

bool ManualExecutor::runOne() {
    Work work;
    {
        std::lock_guard lock(mutex_);
        if (queue_.empty()) return false;
        work = std::move(queue_.front());
        queue_.pop_front();
    }
    const ManualExecutor* previous = runningManual;
    runningManual = this;
    struct Restore {
        const ManualExecutor* previous;
        // Runs even when the work throws. The previous value matters when an item of one executor
        // runs another's queue.
        ~Restore() { runningManual = previous; }
    } restore{previous};
    work();
    return true;
}

std::size_t ManualExecutor::runUntilIdle() {
    std::size_t ran = 0;
    while (runOne()) ++ran;
    return ran;
}

std::size_t ManualExecutor::pending() const {
    std::lock_guard lock(mutex_);
    return queue_.size();
}

} // namespace tavik::platform
