/*
 * Grants one caller at a time the right to run inference and keeps the rest in a list of waiters.
 * A caller enters through acquire, which either takes the idle scheduler or suspends, and must
 * leave through release, which records timings and wakes the next waiter. Waiters, counters and
 * metrics are touched only after switching to the strand, so they need no lock. Each successful
 * acquire needs exactly one release, or the queue stalls.
 */
#include "Scheduler/InferenceScheduler.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "Foundation/ServiceError.hpp"

namespace TavikOnDevice {
namespace {

using namespace TavikServices;
using tavik::platform::Duration;
using tavik::platform::Instant;

double milliseconds(Duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Nearest-rank percentile on a sorted copy: ten values at p = 0.95 give ceil(9.5) - 1 = 9, the
// largest. The values must not be empty; release stores a wait in every metric it creates, so
// summary meets this.
double percentile(std::vector<double> values, double p) {
    std::sort(values.begin(), values.end());
    const auto n = static_cast<std::ptrdiff_t>(values.size());
    const auto index = std::min<std::ptrdiff_t>(static_cast<std::ptrdiff_t>(std::ceil(p * static_cast<double>(n))) - 1, n - 1);
    return values[static_cast<std::size_t>(std::max<std::ptrdiff_t>(index, 0))];
}

} // namespace

std::optional<InferenceScheduler::Priority> InferenceScheduler::priority(int raw) noexcept {
    if (raw < 0 || raw > 3) return std::nullopt;
    return static_cast<Priority>(raw);
}

std::shared_ptr<InferenceScheduler> InferenceScheduler::make(tavik::platform::ClockRef clock, std::shared_ptr<SerialExecutor> strand) {
    if (!strand) strand = SerialExecutor::make();
    return std::shared_ptr<InferenceScheduler>(new InferenceScheduler(std::move(clock), std::move(strand)));
}

InferenceScheduler::InferenceScheduler(tavik::platform::ClockRef clock, std::shared_ptr<SerialExecutor> strand)
    : clock_(std::move(clock)), strand_(std::move(strand)) {}

Async<void> InferenceScheduler::acquire(Priority priority, Instant submitted) {
    auto self = shared_from_this();
    co_await switchTo(strand_);
    if (!busy_) {
        busy_ = true;
        co_return;
    }
    // Counts waiters only, so the operation now holding the scheduler comes on top of the limit.
    if (waiters_.size() >= maximumWaiters) throw ServiceError("inference_backpressure", "The on-device inference queue is full");
    const std::uint64_t id = nextWaiter_++;
    // The handler may run on any thread: it only asks the strand to remove the waiter.
    std::weak_ptr<InferenceScheduler> weak = self;
    CancellationHandler onCancel([weak, id, strand = strand_] {
        strand->post([weak, id] {
            if (auto scheduler = weak.lock()) scheduler->cancelWaiter(id);
        });
    });
    co_await suspendWith<void>([&](Continuation<void> continuation) {
        // A cancellation that came before the waiter was queued would find nothing to remove, so
        // it is checked here. A later one posts to the strand and finds the id in the list.
        if (isCancelled()) {
            continuation.resumeThrowing(TaskCancelled());
            return;
        }
        waiters_.push_back(Waiter{id, priority, submitted, std::move(continuation)});
    });
}

Async<void> InferenceScheduler::release(std::optional<std::string> label, Instant submitted, Instant started) {
    auto self = shared_from_this();
    co_await switchTo(strand_);
    // Without a label nothing is recorded, as when a caller was cancelled just after admission,
    // but the scheduler is still handed on.
    if (label) {
        const Instant ended = clock_->now();
        const double host = milliseconds(ended - started);
        const double wait = milliseconds(started - submitted);
        Metric& metric = completed_[*label];
        if (metric.waits.size() >= keptWaits) metric.waits.pop_front();
        metric.waits.push_back(wait);
        metric.count += 1;
        metric.milliseconds += host;
        metric.waitMilliseconds += wait;
        metric.maximum = std::max(metric.maximum, host);
    }
    admitNext();
}

void InferenceScheduler::cancelWaiter(std::uint64_t id) {
    const auto it = std::find_if(waiters_.begin(), waiters_.end(), [id](const Waiter& w) { return w.id == id; });
    // The waiter may already have been admitted; run then checks for cancellation itself and
    // releases.
    if (it == waiters_.end()) return;
    ++cancelledWaiters_;
    auto continuation = std::move(it->continuation);
    waiters_.erase(it);
    continuation.resumeThrowing(TaskCancelled());
}

// Hands over directly: busy_ stays true while a waiter is chosen and resumed, so a new caller
// cannot slip in between.
void InferenceScheduler::admitNext() {
    if (waiters_.empty()) {
        busy_ = false;
        higherPriorityAdmissions_ = 0;
        return;
    }
    const auto translation = std::find_if(waiters_.begin(), waiters_.end(),
                                          [](const Waiter& w) { return w.priority == Priority::translation; });
    auto chosen = waiters_.begin();
    // Eight realtime admissions past a waiting translation bring the count to 8, which exceeds 7,
    // so the next turn goes to the earliest translation.
    if (translation != waiters_.end() && higherPriorityAdmissions_ > translationPassLimit) {
        chosen = translation;
    } else {
        for (auto it = waiters_.begin(); it != waiters_.end(); ++it)
            if (static_cast<int>(it->priority) < static_cast<int>(chosen->priority)) chosen = it;
    }
    const bool translationWaiting = translation != waiters_.end();
    const bool realtime = chosen->priority == Priority::realtime;
    // Moved out first because erasing destroys the waiter and invalidates the iterator.
    auto continuation = std::move(chosen->continuation);
    waiters_.erase(chosen);
    higherPriorityAdmissions_ = translationWaiting && realtime ? higherPriorityAdmissions_ + 1 : 0;
    continuation.resume();
}

Async<std::string> InferenceScheduler::summary() {
    auto self = shared_from_this();
    co_await switchTo(strand_);
    const Instant now = clock_->now();
    double oldest = 0;
    for (const auto& w : waiters_) oldest = std::max(oldest, milliseconds(now - w.submitted));
    char line[256];
    std::snprintf(line, sizeof line, "queue=%zu oldest=%.1fms cancelled=%lld", waiters_.size(), oldest,
                  static_cast<long long>(cancelledWaiters_));
    std::string text = line;
    for (const auto& [label, m] : completed_) {
        // Percentiles cover only the latest kept waits, while the means and the maximum cover
        // every recorded run.
        const std::vector<double> waits(m.waits.begin(), m.waits.end());
        const auto count = static_cast<double>(m.count);
        std::snprintf(line, sizeof line,
                      " n=%lld host_mean=%.1fms wait=%.1fms wait_p95=%.1fms wait_p99=%.1fms host_max=%.1fms",
                      static_cast<long long>(m.count), m.milliseconds / count, m.waitMilliseconds / count,
                      percentile(waits, 0.95), percentile(waits, 0.99), m.maximum);
        text += " | " + label + line;
    }
    co_return text;
}

} // namespace TavikOnDevice
