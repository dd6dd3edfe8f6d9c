/*
 * Keeps timers in a TimerTable and fires them from two kinds of clock. A system clock has a thread
 * that sleeps until the earliest deadline and runs the work there, while a virtual clock has no
 * thread and runs due work on the thread that moves its time. Both guard their table with their
 * own mutex and release it before calling a timer's work, so that work may schedule or cancel
 * timers on the same clock.
 */
#include "clock/Clock.h"

#include <algorithm>
#include <condition_variable>
#include <ctime>
#include <thread>

namespace tavik::platform {
namespace {

Instant readClock(clockid_t id) {
    timespec ts{};
    clock_gettime(id, &ts);
    return Instant{std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec)};
}

// A clock of the system with one timer thread, started on first use and kept for the process's life.
class SystemClock final : public Clock {
public:
    explicit SystemClock(clockid_t id) : id_(id) {}

    Instant now() const override { return readClock(id_); }

    TimerId schedule(Instant deadline, Work fire) override {
        std::lock_guard lock(mutex_);
        // The new thread blocks on mutex_ in run() until this call returns, so the timer is
        // already in the table when it first looks.
        if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
        TimerId id = nextId_++;
        timers_.add(id, deadline, std::move(fire));
        wake_.notify_one();
        return id;
    }

    bool cancel(TimerId id) override {
        std::lock_guard lock(mutex_);
        return timers_.cancel(id);
    }

private:
    void run() {
        std::unique_lock lock(mutex_);
        for (;;) {
            if (timers_.empty()) {
                wake_.wait(lock);
                continue;
            }
            Instant current = now();
            if (timers_.firstDeadline() <= current) {
                // Once taken, the timer is out of the table: cancel() returns false from here on,
                // even if the work has not begun.
                Work fire = timers_.takeFirst();
                lock.unlock();
                fire();
                lock.lock();
                continue;
            }
            // Waits run on the steady clock; re-read this clock at least once a second so that
            // suspension (continuous clock) and wall-clock changes are noticed.
            Duration wait = std::min<Duration>(timers_.firstDeadline() - current, std::chrono::seconds(1));
            // Whatever ends the wait, the loop looks at the table afresh, so an earlier timer, a
            // cancelled one or a spurious wake-up needs no case of its own.
            wake_.wait_for(lock, wait);
        }
    }

    const clockid_t id_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::thread thread_;
    TimerId nextId_ = 1;
    TimerTable timers_;
};

} // namespace

void TimerTable::add(TimerId id, Instant deadline, Work fire) {
    // The id breaks ties: two timers for second 5 with ids 1 and 2 sort, and fire, in that order.
    timers_.emplace(std::pair{deadline, id}, std::move(fire));
    deadlines_.emplace(id, deadline);
}

bool TimerTable::cancel(TimerId id) {
    auto it = deadlines_.find(id);
    if (it == deadlines_.end()) return false;
    // timers_ is sorted by deadline first, so an id alone cannot find its entry; deadlines_
    // supplies the other half of the key.
    timers_.erase(std::pair{it->second, id});
    deadlines_.erase(it);
    return true;
}

Work TimerTable::takeFirst() {
    auto first = timers_.begin();
    Work fire = std::move(first->second);
    // The id is read out of the entry, so this must come before that entry is erased. The table
    // must not be empty.
    deadlines_.erase(first->first.second);
    timers_.erase(first);
    return fire;
}

namespace {

// The system clocks live for the whole process (their timer threads are never joined).
template <clockid_t Id> std::shared_ptr<Clock> systemClock() {
    // The pointer is never deleted: destroying a clock whose thread is still joinable would call
    // std::terminate.
    static auto* clock = new std::shared_ptr<Clock>(std::make_shared<SystemClock>(Id));
    return *clock;
}

} // namespace

std::shared_ptr<Clock> Clock::continuous() { return systemClock<CLOCK_BOOTTIME>(); }

std::shared_ptr<Clock> Clock::uptime() { return systemClock<CLOCK_MONOTONIC>(); }

std::shared_ptr<Clock> Clock::wall() { return systemClock<CLOCK_REALTIME>(); }

VirtualClock::VirtualClock(Instant start) : now_(start) {}

Instant VirtualClock::now() const {
    std::lock_guard lock(mutex_);
    return now_;
}

TimerId VirtualClock::schedule(Instant deadline, Work fire) {
    TimerId id;
    {
        std::lock_guard lock(mutex_);
        id = nextId_++;
        if (deadline > now_) {
            timers_.add(id, deadline, std::move(fire));
            return id;
        }
    }
    // Already due, so it runs before the caller has the id.
    fire();
    return id;
}

bool VirtualClock::cancel(TimerId id) {
    std::lock_guard lock(mutex_);
    return timers_.cancel(id);
}

void VirtualClock::advance(Duration by) { advanceTo(now() + by); }

void VirtualClock::advanceTo(Instant target) {
    for (;;) {
        Work fire;
        {
            std::lock_guard lock(mutex_);
            if (timers_.empty() || timers_.firstDeadline() > target) {
                if (target > now_) now_ = target;
                return;
            }
            // With timers at 2 and 5, advanceTo(3) fires the first at time 2, then sets the time
            // to 3 and leaves the second pending.
            if (timers_.firstDeadline() > now_) now_ = timers_.firstDeadline();
            fire = timers_.takeFirst();
        }
        fire();
    }
}

std::size_t VirtualClock::pendingTimers() const {
    std::lock_guard lock(mutex_);
    return timers_.size();
}

std::optional<Instant> VirtualClock::nextDeadline() const {
    std::lock_guard lock(mutex_);
    if (timers_.empty()) return std::nullopt;
    return timers_.firstDeadline();
}

} // namespace tavik::platform
