#pragma once

#include <chrono>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "clock/Executor.h"

namespace tavik::platform {

using Duration = std::chrono::nanoseconds;

// A point on one clock's timeline, as time since that clock's origin.
struct Instant {
    Duration sinceOrigin{0};

    friend auto operator<=>(const Instant&, const Instant&) = default;
    friend Instant operator+(Instant a, Duration d) { return Instant{a.sinceOrigin + d}; }
    friend Instant operator-(Instant a, Duration d) { return Instant{a.sinceOrigin - d}; }
    friend Duration operator-(Instant a, Instant b) { return a.sinceOrigin - b.sinceOrigin; }
    Instant& operator+=(Duration d) {
        sinceOrigin += d;
        return *this;
    }
    double seconds() const { return std::chrono::duration<double>(sinceOrigin).count(); }
    static Instant fromSeconds(double s) {
        return Instant{std::chrono::duration_cast<Duration>(std::chrono::duration<double>(s))};
    }
};

using TimerId = std::uint64_t;

// One clock: reads the time and runs timers on its own timeline.
class Clock {
public:
    virtual ~Clock() = default;
    virtual Instant now() const = 0;
    // Runs `fire` once at or after `deadline`. Real clocks fire on their timer thread; a virtual clock
    // fires inside advance(), or at once when the deadline has already been reached. `fire` must be short.
    virtual TimerId schedule(Instant deadline, Work fire) = 0;
    // Removes a timer that has not fired yet; false when it already fired or was never known.
    virtual bool cancel(TimerId id) = 0;

    // Keeps counting while the computer sleeps (CLOCK_BOOTTIME).
    static std::shared_ptr<Clock> continuous();
    // Time since boot, paused while the computer sleeps (CLOCK_MONOTONIC).
    static std::shared_ptr<Clock> uptime();
    // Calendar time since the Unix epoch (CLOCK_REALTIME).
    static std::shared_ptr<Clock> wall();
};

using ClockRef = std::shared_ptr<Clock>;

// The three clocks a component may need, injected together.
struct Clocks {
    ClockRef continuous;
    ClockRef uptime;
    ClockRef wall;

    static Clocks system() { return Clocks{Clock::continuous(), Clock::uptime(), Clock::wall()}; }
    // All three on one clock (a VirtualClock in tests).
    static Clocks single(ClockRef clock) { return Clocks{clock, clock, clock}; }
};

// Pending timers ordered by deadline, equal deadlines in scheduling order. Not locked: its owner locks.
class TimerTable {
public:
    void add(TimerId id, Instant deadline, Work fire);
    bool cancel(TimerId id);
    bool empty() const { return timers_.empty(); }
    std::size_t size() const { return timers_.size(); }
    Instant firstDeadline() const { return timers_.begin()->first.first; }
    // Removes the earliest timer and returns its work.
    Work takeFirst();

private:
    std::map<std::pair<Instant, TimerId>, Work> timers_;
    std::map<TimerId, Instant> deadlines_;
};

// Manual time for tests: nothing moves until advance(); advancing fires due timers in deadline order
// (equal deadlines in scheduling order), with now() equal to each timer's deadline while it fires.
class VirtualClock : public Clock {
public:
    explicit VirtualClock(Instant start = Instant{});

    Instant now() const override;
    TimerId schedule(Instant deadline, Work fire) override;
    bool cancel(TimerId id) override;

    void advance(Duration by);
    void advanceTo(Instant target);
    std::size_t pendingTimers() const;
    std::optional<Instant> nextDeadline() const;

private:
    mutable std::mutex mutex_;
    Instant now_;
    TimerId nextId_ = 1;
    TimerTable timers_;
};

} // namespace tavik::platform
