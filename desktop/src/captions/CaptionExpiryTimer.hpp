#pragma once

#include <functional>
#include <memory>
#include <optional>

#include "clock/Clock.h"
#include "clock/MainThread.h"

namespace TavikDesktop {

// The one pending wake-up of caption expiry: at an uptime in seconds it runs its action on the main
// thread. Rescheduling replaces the pending wake-up, so at most one is ever due; a wake-up that was
// replaced or cancelled before its turn on the main thread does nothing.
class CaptionExpiryTimer {
public:
    CaptionExpiryTimer(tavik::platform::ClockRef uptime, std::shared_ptr<tavik::platform::MainExecutor> main);
    ~CaptionExpiryTimer();
    CaptionExpiryTimer(const CaptionExpiryTimer&) = delete;
    CaptionExpiryTimer& operator=(const CaptionExpiryTimer&) = delete;

    // Cancels the pending wake-up; with a time, runs `action` on the main thread once the uptime
    // clock reaches it (at once when it has already passed).
    void reschedule(std::optional<double> at, std::function<void()> action);
    void cancel();
    bool scheduled() const;

private:
    struct State;
    std::shared_ptr<State> state_;
};

} // namespace TavikDesktop
