#pragma once

#include <algorithm>
#include <mutex>

#include "clock/Clock.h"

namespace TavikServices::testing {

// A clock on which every wait is already over: timers fire at once and time jumps to their
// deadline. Runs paced producers (a file played "in real time") at full speed.
class InstantClock final : public tavik::platform::Clock {
public:
    tavik::platform::Instant now() const override {
        std::lock_guard lock(mutex_);
        return now_;
    }
    tavik::platform::TimerId schedule(tavik::platform::Instant deadline, tavik::platform::Work fire) override {
        {
            std::lock_guard lock(mutex_);
            now_ = std::max(now_, deadline);
        }
        fire();
        return 0;
    }
    bool cancel(tavik::platform::TimerId) override { return false; }

private:
    mutable std::mutex mutex_;
    tavik::platform::Instant now_;
};

} // namespace TavikServices::testing
