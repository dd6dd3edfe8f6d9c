#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <type_traits>
#include <utility>

namespace tavik::platform {

// A move-only void() callable.
class Work {
public:
    Work() = default;
    template <class F, class = std::enable_if_t<!std::is_same_v<std::decay_t<F>, Work>>>
    Work(F&& f) : impl_(std::make_unique<Impl<std::decay_t<F>>>(std::forward<F>(f))) {}
    Work(Work&&) noexcept = default;
    Work& operator=(Work&&) noexcept = default;

    explicit operator bool() const noexcept { return impl_ != nullptr; }
    void operator()() { impl_->call(); }

private:
    struct Base {
        virtual ~Base() = default;
        virtual void call() = 0;
    };
    template <class F>
    struct Impl final : Base {
        explicit Impl(F&& f) : fn(std::move(f)) {}
        explicit Impl(const F& f) : fn(f) {}
        void call() override { fn(); }
        F fn;
    };
    std::unique_ptr<Base> impl_;
};

// Somewhere work can be posted to run later, in posting order for serial executors.
class Executor {
public:
    virtual ~Executor() = default;
    virtual void post(Work work) = 0;
    // True while the calling thread runs work of this executor.
    virtual bool runningInThisThread() const = 0;
};

using ExecutorRef = std::shared_ptr<Executor>;

// A queue that runs its work only when the owner asks: deterministic tests and fake loops.
// post() may be called from any thread; run* must be called from one thread at a time.
class ManualExecutor : public Executor {
public:
    void post(Work work) override;
    bool runningInThisThread() const override;

    // Runs the oldest queued item; false when nothing was queued.
    bool runOne();
    // Runs until the queue is empty, including work posted meanwhile; returns how many items ran.
    std::size_t runUntilIdle();
    std::size_t pending() const;

private:
    mutable std::mutex mutex_;
    std::deque<Work> queue_;
};

} // namespace tavik::platform
