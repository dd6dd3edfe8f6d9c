#pragma once

// Runs every on-device inference of the process one at a time.
//
// Each step (load, warm-up, recognition, translation token, language identification...) is
// submitted with `run(label, priority, operation)`. One operation holds the scheduler at a time; the
// next is chosen by priority (lower first, ties in submission order), except that a waiting
// translation step is passed over by at most eight realtime admissions in a row. At most 64 callers
// wait; the 65th fails with "inference_backpressure". A caller cancelled while it waits leaves the
// queue at once. Per-label timings are kept for `summary()`.
//
// The scheduler's own bookkeeping runs on its strand and never waits; operations run on their
// caller's executor, so submissions, cancellations and summaries are served while one runs.

#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "Async/Async.hpp"
#include "clock/Clock.h"

namespace TavikOnDevice {

using TavikServices::Async;

class InferenceScheduler : public std::enable_shared_from_this<InferenceScheduler> {
public:
    enum class Priority : int { realtime = 0, translation = 1, auxiliary = 2, preview = 3 };
    static std::optional<Priority> priority(int raw) noexcept;

    static constexpr std::size_t maximumWaiters = 64;
    static constexpr std::size_t keptWaits = 256;
    static constexpr std::int64_t translationPassLimit = 7;

    // `clock` keeps counting while the computer sleeps; `strand` serialises the bookkeeping.
    static std::shared_ptr<InferenceScheduler> make(tavik::platform::ClockRef clock = tavik::platform::Clock::continuous(),
                                              std::shared_ptr<TavikServices::SerialExecutor> strand = nullptr);

    // Waits for admission, runs `operation`, records its timing under `label` and hands the
    // scheduler on. Fails with the operation's error, TaskCancelled or "inference_backpressure".
    template <class T>
    Async<T> run(std::string label, Priority priority, std::function<Async<T>()> operation);

    // "queue=N oldest=X.Xms cancelled=N", then one part per label, joined with " | ".
    Async<std::string> summary();

private:
    struct Waiter {
        std::uint64_t id = 0;
        Priority priority = Priority::preview;
        tavik::platform::Instant submitted;
        TavikServices::Continuation<void> continuation;
    };
    struct Metric {
        std::int64_t count = 0;
        double milliseconds = 0;
        double waitMilliseconds = 0;
        double maximum = 0;
        std::deque<double> waits;
    };

    InferenceScheduler(tavik::platform::ClockRef clock, std::shared_ptr<TavikServices::SerialExecutor> strand);

    // Returns holding the scheduler, or throws.
    Async<void> acquire(Priority priority, tavik::platform::Instant submitted);
    // Records the label's timing (when `record`) and hands the scheduler on.
    Async<void> release(std::optional<std::string> label, tavik::platform::Instant submitted,
                        tavik::platform::Instant started);
    void cancelWaiter(std::uint64_t id);
    void admitNext();

    tavik::platform::ClockRef clock_;
    std::shared_ptr<TavikServices::SerialExecutor> strand_;
    bool busy_ = false;
    std::vector<Waiter> waiters_;
    std::map<std::string, Metric> completed_;
    std::int64_t higherPriorityAdmissions_ = 0;
    std::int64_t cancelledWaiters_ = 0;
    std::uint64_t nextWaiter_ = 1;
};

template <class T>
Async<T> InferenceScheduler::run(std::string label, Priority priority, std::function<Async<T>()> operation) {
    TavikServices::checkCancellation();
    const auto submitted = clock_->now();
    co_await acquire(priority, submitted);
    const auto started = clock_->now();
    if (TavikServices::isCancelled()) {
        co_await release(std::nullopt, submitted, started);
        throw TavikServices::TaskCancelled();
    }
    std::exception_ptr error;
    using Stored = std::conditional_t<std::is_void_v<T>, bool, T>;
    std::optional<Stored> result;
    try {
        if constexpr (std::is_void_v<T>) {
            co_await operation();
            result.emplace(true);
        } else {
            result.emplace(co_await operation());
        }
    } catch (...) {
        error = std::current_exception();
    }
    co_await release(std::move(label), submitted, started);
    if (error) std::rethrow_exception(error);
    if constexpr (!std::is_void_v<T>) co_return std::move(*result);
}

} // namespace TavikOnDevice
