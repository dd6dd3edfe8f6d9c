#pragma once

// Coroutine tasks with cooperative cancellation.
//
//  - `Async<T>` is the return type of every asynchronous function. It starts when awaited and runs
//    inside the awaiting task (same cancellation, same executor until it switches).
//  - `spawn(executor, ...)` starts a new task on an executor and returns its `Task<T>` handle; dropping
//    the handle detaches the task (it keeps running). `Task::cancel()` requests cancellation.
//  - A coroutine always resumes on its own executor: after a wait that completes on another thread,
//    and after awaiting an `Async` that switched executors (`switchTo`).
//  - Cancellation is cooperative: `checkCancellation()` throws `TaskCancelled` once requested, and
//    `CancellationHandler` runs a callback at once, on the cancelling thread.

#include <atomic>
#include <concepts>
#include <condition_variable>
#include <coroutine>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "clock/Executor.h"

namespace TavikServices {

using tavik::platform::Executor;
using tavik::platform::ExecutorRef;
using tavik::platform::Work;

// The error of a task that stopped because it was cancelled.
class TaskCancelled : public std::exception {
public:
    const char* what() const noexcept override { return "Task was cancelled"; }
};

bool isCancellation(const std::exception& error) noexcept;
bool isCancellation(const std::exception_ptr& error) noexcept;

template <class T>
class Async;
template <class T>
class Task;
class TaskGroup;

namespace detail {

// Cancellation state of one task, shared by every coroutine frame of that task.
class TaskState : public std::enable_shared_from_this<TaskState> {
public:
    virtual ~TaskState() = default;

    // Idempotent. The first call runs every registered handler on the calling thread.
    void cancel();
    bool isCancelled() const noexcept { return cancelled_.load(std::memory_order_acquire); }

    // Registers a handler; returns 0 without keeping it when the task is already cancelled.
    std::uint64_t addHandler(std::function<void()> handler);
    // Unregisters; when handlers are running on another thread, waits until they are done.
    void removeHandler(std::uint64_t id);

private:
    std::atomic<bool> cancelled_{false};
    std::recursive_mutex mutex_;
    std::uint64_t nextId_ = 1;
    std::vector<std::pair<std::uint64_t, std::function<void()>>> handlers_;
};

// The task whose coroutine runs on this thread (null outside tasks).
TaskState* currentTask() noexcept;

class TaskScope {
public:
    explicit TaskScope(TaskState* task) noexcept;
    ~TaskScope();
    TaskScope(const TaskScope&) = delete;
    TaskScope& operator=(const TaskScope&) = delete;

private:
    TaskState* previous_;
};

// Posts the resumption of `handle` to `executor`, running it as part of `task`.
void resumeOn(const ExecutorRef& executor, TaskState* task, std::coroutine_handle<> handle);

struct PromiseBase {
    ExecutorRef executor;
    TaskState* task = nullptr;
    PromiseBase* parent = nullptr;
    std::coroutine_handle<> continuation;
    std::exception_ptr exception;

    void unhandled_exception() noexcept { exception = std::current_exception(); }
};

template <class P>
concept TaskPromise = std::derived_from<P, PromiseBase>;

struct FinalAwaiter {
    bool await_ready() noexcept { return false; }
    template <class P>
    std::coroutine_handle<> await_suspend(std::coroutine_handle<P> self) noexcept {
        PromiseBase& p = self.promise();
        if (!p.continuation) return std::noop_coroutine();
        if (p.parent && p.parent->executor != p.executor) {
            resumeOn(p.parent->executor, p.task, p.continuation);
            return std::noop_coroutine();
        }
        return p.continuation;
    }
    void await_resume() noexcept {}
};

template <class T>
struct AsyncPromise : PromiseBase {
    std::optional<T> value;
    template <class U>
    void return_value(U&& v) {
        value.emplace(std::forward<U>(v));
    }
    T take() {
        if (exception) std::rethrow_exception(exception);
        return std::move(*value);
    }
};

template <>
struct AsyncPromise<void> : PromiseBase {
    void return_void() noexcept {}
    void take() {
        if (exception) std::rethrow_exception(exception);
    }
};

// Shared state of a one-shot continuation.
template <class T>
struct ContinuationState {
    using Stored = std::conditional_t<std::is_void_v<T>, std::monostate, T>;
    std::coroutine_handle<> handle;
    ExecutorRef executor;
    TaskState* task = nullptr;
    std::atomic<bool> claimed{false};
    std::atomic<int> phase{0}; // 0 registering, 1 suspended, 2 resumed
    std::optional<Stored> value;
    std::exception_ptr error;

    void complete() {
        if (phase.exchange(2, std::memory_order_acq_rel) == 1) resumeOn(executor, task, handle);
    }
};

} // namespace detail

// Resumes one suspended coroutine exactly once, from any thread; later resumes are ignored (and
// return false). The coroutine continues on its own executor.
template <class T>
class Continuation {
public:
    explicit Continuation(std::shared_ptr<detail::ContinuationState<T>> state) : state_(std::move(state)) {}

    template <class U = T>
        requires(!std::is_void_v<U>)
    bool resume(U value) const {
        if (state_->claimed.exchange(true, std::memory_order_acq_rel)) return false;
        state_->value.emplace(std::move(value));
        state_->complete();
        return true;
    }
    template <class U = T>
        requires std::is_void_v<U>
    bool resume() const {
        if (state_->claimed.exchange(true, std::memory_order_acq_rel)) return false;
        state_->value.emplace();
        state_->complete();
        return true;
    }
    bool resumeThrowing(std::exception_ptr error) const {
        if (state_->claimed.exchange(true, std::memory_order_acq_rel)) return false;
        state_->error = std::move(error);
        state_->complete();
        return true;
    }
    template <class E>
    bool resumeThrowing(E error) const {
        return resumeThrowing(std::make_exception_ptr(std::move(error)));
    }
    bool resumed() const noexcept { return state_->claimed.load(std::memory_order_acquire); }

private:
    std::shared_ptr<detail::ContinuationState<T>> state_;
};

namespace detail {

template <class T, class F>
struct SuspendAwaiter {
    F register_;
    std::shared_ptr<ContinuationState<T>> state;

    bool await_ready() noexcept { return false; }
    template <TaskPromise P>
    bool await_suspend(std::coroutine_handle<P> handle) {
        state = std::make_shared<ContinuationState<T>>();
        state->handle = handle;
        state->executor = handle.promise().executor;
        state->task = handle.promise().task;
        register_(Continuation<T>(state));
        int expected = 0;
        // Resumed while registering: go on at once without a hop.
        return state->phase.compare_exchange_strong(expected, 1, std::memory_order_acq_rel);
    }
    T await_resume() {
        if (state->error) std::rethrow_exception(state->error);
        if constexpr (!std::is_void_v<T>) return std::move(*state->value);
    }
};

} // namespace detail

// Suspends the calling coroutine and hands `registrar` a continuation that resumes it (with a value
// or an error). If the continuation is resumed before `registrar` returns, the coroutine does not
// suspend at all. Like a checked continuation: the coroutine stays suspended until resumed.
template <class T, class F>
auto suspendWith(F registrar) {
    return detail::SuspendAwaiter<T, F>{std::move(registrar), nullptr};
}

// An asynchronous function's result: a lazily started coroutine, awaited exactly once.
template <class T>
class [[nodiscard]] Async {
public:
    using ValueType = T;
    struct promise_type : detail::AsyncPromise<T> {
        Async get_return_object() noexcept { return Async(std::coroutine_handle<promise_type>::from_promise(*this)); }
        std::suspend_always initial_suspend() noexcept { return {}; }
        detail::FinalAwaiter final_suspend() noexcept { return {}; }
    };

    Async(Async&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
    Async& operator=(Async&& other) noexcept {
        if (this != &other) {
            if (handle_) handle_.destroy();
            handle_ = std::exchange(other.handle_, nullptr);
        }
        return *this;
    }
    Async(const Async&) = delete;
    Async& operator=(const Async&) = delete;
    ~Async() {
        if (handle_) handle_.destroy();
    }

    struct Awaiter {
        std::coroutine_handle<promise_type> handle;
        bool await_ready() noexcept { return false; }
        template <detail::TaskPromise P>
        std::coroutine_handle<> await_suspend(std::coroutine_handle<P> parent) noexcept {
            auto& child = handle.promise();
            child.parent = &parent.promise();
            child.executor = parent.promise().executor;
            child.task = parent.promise().task;
            child.continuation = parent;
            return handle;
        }
        T await_resume() { return handle.promise().take(); }
    };
    Awaiter operator co_await() && noexcept { return Awaiter{handle_}; }
    Awaiter operator co_await() & noexcept { return Awaiter{handle_}; }

private:
    explicit Async(std::coroutine_handle<promise_type> handle) noexcept : handle_(handle) {}
    std::coroutine_handle<promise_type> handle_;
};

namespace detail {

// Completion of a spawned task, shared by its handles and its root frame.
template <class T>
class TaskShared : public TaskState {
public:
    using Stored = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

    void complete(std::optional<Stored> value, std::exception_ptr error) {
        std::vector<std::function<void()>> waiters;
        {
            std::lock_guard lock(mutex_);
            value_ = std::move(value);
            error_ = std::move(error);
            done_ = true;
            waiters.swap(waiters_);
        }
        doneSignal_.notify_all();
        if (unlink_) unlink_();
        for (auto& waiter : waiters) waiter();
    }
    // Runs `waiter` on completion (at once when already complete).
    void onComplete(std::function<void()> waiter) {
        {
            std::lock_guard lock(mutex_);
            if (!done_) {
                waiters_.push_back(std::move(waiter));
                return;
            }
        }
        waiter();
    }
    bool done() const {
        std::lock_guard lock(mutex_);
        return done_;
    }
    T result() {
        std::lock_guard lock(mutex_);
        return resultLocked();
    }
    T wait() {
        std::unique_lock lock(mutex_);
        doneSignal_.wait(lock, [&] { return done_; });
        return resultLocked();
    }
    std::function<void()> unlink_;

private:
    // Copyable results are copied for every reader; a move-only result goes to the first reader.
    T resultLocked() {
        if (error_) std::rethrow_exception(error_);
        if constexpr (std::is_void_v<T>)
            return;
        else if constexpr (std::is_copy_constructible_v<T>)
            return *value_;
        else
            return std::move(*value_);
    }

    mutable std::mutex mutex_;
    std::condition_variable doneSignal_;
    bool done_ = false;
    std::optional<Stored> value_;
    std::exception_ptr error_;
    std::vector<std::function<void()>> waiters_;
};

struct RootCoroutine {
    struct promise_type : PromiseBase {
        RootCoroutine get_return_object() noexcept {
            return RootCoroutine{std::coroutine_handle<promise_type>::from_promise(*this)};
        }
        std::suspend_always initial_suspend() noexcept { return {}; }
        std::suspend_never final_suspend() noexcept { return {}; }
        void return_void() noexcept {}
        void unhandled_exception() noexcept { std::terminate(); }
    };
    std::coroutine_handle<promise_type> handle;
};

template <class T, class Op>
RootCoroutine runRoot(std::shared_ptr<TaskShared<T>> shared, Op op) {
    using Stored = typename TaskShared<T>::Stored;
    std::optional<Stored> value;
    std::exception_ptr error;
    try {
        if constexpr (std::is_invocable_v<Op&>) {
            if constexpr (std::is_void_v<T>) {
                co_await op();
                value.emplace();
            } else {
                value.emplace(co_await op());
            }
        } else {
            if constexpr (std::is_void_v<T>) {
                co_await std::move(op);
                value.emplace();
            } else {
                value.emplace(co_await std::move(op));
            }
        }
    } catch (...) {
        error = std::current_exception();
    }
    shared->complete(std::move(value), std::move(error));
}

template <class Op>
struct OpResult {
    using type = typename std::invoke_result_t<Op&>::ValueType;
};
template <class T>
struct OpResult<Async<T>> {
    using type = T;
};

template <class T, class Op>
Task<T> start(ExecutorRef executor, Op op, bool child);

} // namespace detail

// Handle of a spawned task. Copies share the task; dropping every handle does not stop it.
template <class T>
class Task {
public:
    Task() = default;

    void cancel() const {
        if (shared_) shared_->cancel();
    }
    bool isCancelled() const { return shared_ && shared_->isCancelled(); }
    bool isDone() const { return shared_ && shared_->done(); }
    explicit operator bool() const noexcept { return shared_ != nullptr; }

    // Waits for the task and returns its result or rethrows its error. Cancelling the waiting task
    // does not end the wait (nor the awaited task).
    Async<T> value() const { return awaitShared(shared_); }
    // Result of a finished task (rethrows its error). Precondition: isDone(). A move-only result
    // can be read once.
    T result() const { return shared_->result(); }
    // Blocks the calling thread until the task ends. Never call it on the executor the task needs.
    T get() const { return shared_->wait(); }

private:
    template <class U, class Op>
    friend Task<U> detail::start(ExecutorRef executor, Op op, bool child);
    friend class TaskGroup;
    explicit Task(std::shared_ptr<detail::TaskShared<T>> shared) : shared_(std::move(shared)) {}
    static Async<T> awaitShared(std::shared_ptr<detail::TaskShared<T>> shared) {
        auto registrar = [shared](Continuation<void> c) { shared->onComplete([c] { c.resume(); }); };
        co_await suspendWith<void>(registrar);
        co_return shared->result();
    }
    std::shared_ptr<detail::TaskShared<T>> shared_;
};

namespace detail {

void linkChild(TaskState& child, std::function<void()>& unlink);

template <class T, class Op>
Task<T> start(ExecutorRef executor, Op op, bool child) {
    auto shared = std::make_shared<TaskShared<T>>();
    if (child) linkChild(*shared, shared->unlink_);
    RootCoroutine root = runRoot<T>(shared, std::move(op));
    root.handle.promise().executor = executor;
    root.handle.promise().task = shared.get();
    resumeOn(executor, shared.get(), root.handle);
    return Task<T>(std::move(shared));
}

} // namespace detail

// Starts a task on `executor`. `op` is an Async<T>, or a callable returning one; a callable (a
// lambda with captures) is kept alive inside the task for as long as it runs.
template <class Op>
auto spawn(ExecutorRef executor, Op op) -> Task<typename detail::OpResult<Op>::type> {
    return detail::start<typename detail::OpResult<Op>::type>(std::move(executor), std::move(op), false);
}

// Starts the member coroutine `(owner.get()->*method)(args...)` on `executor`. The task holds `owner`
// until it ends, so the object outlives every coroutine it spawned:
//   spawn(executor_, shared_from_this(), &Capture::updateProcesses);
template <class C, class Method, class... Args>
    requires std::is_member_function_pointer_v<Method>
auto spawn(ExecutorRef executor, std::shared_ptr<C> owner, Method method, Args... args) {
    return spawn(std::move(executor), [owner = std::move(owner), method, ... args = std::move(args)]() mutable {
        return (owner.get()->*method)(std::move(args)...);
    });
}

// Like spawn, but the new task is also cancelled when the calling task is cancelled.
template <class Op>
auto spawnChild(ExecutorRef executor, Op op) -> Task<typename detail::OpResult<Op>::type> {
    return detail::start<typename detail::OpResult<Op>::type>(std::move(executor), std::move(op), true);
}

// True when the calling task has been cancelled (false outside tasks).
bool isCancelled() noexcept;
// Throws TaskCancelled when the calling task has been cancelled.
void checkCancellation();
inline void check_cancellation() { checkCancellation(); }

// While alive, runs `onCancel` at once on the cancelling thread when the calling task is cancelled;
// runs it right away when the task is already cancelled. Outside tasks it never runs.
// Destruction waits for a handler that is running on another thread.
class CancellationHandler {
public:
    explicit CancellationHandler(std::function<void()> onCancel);
    ~CancellationHandler();
    CancellationHandler(const CancellationHandler&) = delete;
    CancellationHandler& operator=(const CancellationHandler&) = delete;

private:
    std::shared_ptr<detail::TaskState> task_;
    std::uint64_t id_ = 0;
};

// Runs `operation` with `onCancel` registered as a cancellation handler.
template <class T>
Async<T> withCancellationHandler(Async<T> operation, std::function<void()> onCancel) {
    CancellationHandler handler(std::move(onCancel));
    co_return co_await std::move(operation);
}

namespace detail {
struct SwitchAwaiter {
    ExecutorRef target;
    bool await_ready() noexcept { return false; }
    template <TaskPromise P>
    bool await_suspend(std::coroutine_handle<P> handle) {
        auto& promise = handle.promise();
        if (promise.executor == target && target->runningInThisThread()) return false;
        promise.executor = target;
        resumeOn(target, promise.task, handle);
        return true;
    }
    void await_resume() noexcept {}
};

struct YieldAwaiter {
    bool await_ready() noexcept { return false; }
    template <TaskPromise P>
    void await_suspend(std::coroutine_handle<P> handle) {
        resumeOn(handle.promise().executor, handle.promise().task, handle);
    }
    void await_resume() noexcept {}
};

struct CurrentExecutorAwaiter {
    ExecutorRef executor;
    bool await_ready() noexcept { return false; }
    template <TaskPromise P>
    bool await_suspend(std::coroutine_handle<P> handle) noexcept {
        executor = handle.promise().executor;
        return false;
    }
    ExecutorRef await_resume() noexcept { return std::move(executor); }
};
} // namespace detail

// `co_await switchTo(executor)`: the rest of the calling coroutine runs on `executor`. Its awaiter
// resumes on its own executor again when the coroutine returns.
inline detail::SwitchAwaiter switchTo(ExecutorRef executor) { return detail::SwitchAwaiter{std::move(executor)}; }
// `co_await yieldNow()`: lets other work queued on the executor run first.
inline detail::YieldAwaiter yieldNow() { return {}; }
// `co_await currentExecutor()`: the executor the calling coroutine runs on.
inline detail::CurrentExecutorAwaiter currentExecutor() { return {}; }

// Runs `operation` on `executor` inside the calling task, then comes back.
template <class T>
Async<T> runOn(ExecutorRef executor, Async<T> operation) {
    co_await switchTo(std::move(executor));
    co_return co_await std::move(operation);
}

} // namespace TavikServices
