/*
 * Implements cancellation and keeps track of the task running on each thread. resumeOn sets the
 * current task around a posted resumption, and child links, handlers and cancellation checks look
 * it up from there. Cancelling a task runs its registered handlers once, on the cancelling thread.
 */
#include "Async/Task.hpp"

namespace TavikServices {
namespace detail {
namespace {
thread_local TaskState* runningTask = nullptr;
}

void TaskState::cancel() {
    if (cancelled_.exchange(true, std::memory_order_acq_rel)) return;
    std::lock_guard lock(mutex_);
    // The handlers run with mutex_ held, which is what makes removeHandler wait for them from
    // another thread. The mutex is recursive, so a handler may itself remove one; looping over a
    // moved-out list keeps that from disturbing the loop.
    auto handlers = std::move(handlers_);
    handlers_.clear();
    for (auto& [id, handler] : handlers) handler();
}

std::uint64_t TaskState::addHandler(std::function<void()> handler) {
    std::lock_guard lock(mutex_);
    // cancel() sets the flag before it takes the lock, so a handler is either refused here or is
    // in the list that cancel() runs.
    if (isCancelled()) return 0;
    std::uint64_t id = nextId_++;
    handlers_.emplace_back(id, std::move(handler));
    return id;
}

void TaskState::removeHandler(std::uint64_t id) {
    std::lock_guard lock(mutex_);
    std::erase_if(handlers_, [id](const auto& entry) { return entry.first == id; });
}

TaskState* currentTask() noexcept { return runningTask; }

TaskScope::TaskScope(TaskState* task) noexcept : previous_(runningTask) { runningTask = task; }
TaskScope::~TaskScope() { runningTask = previous_; }

void resumeOn(const ExecutorRef& executor, TaskState* task, std::coroutine_handle<> handle) {
    executor->post([task, handle] {
        TaskScope scope(task);
        handle.resume();
    });
}

void linkChild(TaskState& child, std::function<void()>& unlink) {
    TaskState* parent = currentTask();
    if (!parent) return;
    // A weak pointer, so the parent's handler list does not keep a finished child alive.
    std::weak_ptr<TaskState> weakChild = child.weak_from_this();
    std::uint64_t id = parent->addHandler([weakChild] {
        if (auto c = weakChild.lock()) c->cancel();
    });
    if (id == 0) {
        child.cancel();
        return;
    }
    unlink = [keep = parent->shared_from_this(), id] { keep->removeHandler(id); };
}

} // namespace detail

bool isCancellation(const std::exception& error) noexcept { return dynamic_cast<const TaskCancelled*>(&error) != nullptr; }

bool isCancellation(const std::exception_ptr& error) noexcept {
    if (!error) return false;
    try {
        std::rethrow_exception(error);
    } catch (const TaskCancelled&) {
        return true;
    } catch (...) {
        return false;
    }
}

bool isCancelled() noexcept {
    auto* task = detail::currentTask();
    return task && task->isCancelled();
}

void checkCancellation() {
    if (isCancelled()) throw TaskCancelled();
}

CancellationHandler::CancellationHandler(std::function<void()> onCancel) {
    detail::TaskState* task = detail::currentTask();
    if (!task) return;
    id_ = task->addHandler(onCancel);
    // task_ stays null on this path, so the destructor has nothing to remove.
    if (id_ == 0) {
        onCancel();
        return;
    }
    task_ = task->shared_from_this();
}

CancellationHandler::~CancellationHandler() {
    if (task_) task_->removeHandler(id_);
}

} // namespace TavikServices
