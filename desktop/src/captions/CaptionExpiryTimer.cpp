/*
 * Runs one delayed action on the main thread, going from the clock's callback through a post to
 * the main executor. A token, raised by each cancel, ties a wake-up to the schedule that made it,
 * so one already on its way is recognized as stale.
 */
#include "captions/CaptionExpiryTimer.hpp"

#include <mutex>

namespace TavikDesktop {

using tavik::platform::Instant;
using tavik::platform::TimerId;

// Held by shared_ptr so that callbacks can keep weak references and find out that the timer object
// is gone.
struct CaptionExpiryTimer::State {
    tavik::platform::ClockRef clock;
    std::shared_ptr<tavik::platform::MainExecutor> main;
    std::mutex mutex; // the clock may fire on its own thread
    std::uint64_t token = 0;
    std::optional<TimerId> timer;
};

CaptionExpiryTimer::CaptionExpiryTimer(tavik::platform::ClockRef uptime, std::shared_ptr<tavik::platform::MainExecutor> main)
    : state_(std::make_shared<State>()) {
    state_->clock = std::move(uptime);
    state_->main = std::move(main);
}

CaptionExpiryTimer::~CaptionExpiryTimer() { cancel(); }

void CaptionExpiryTimer::cancel() {
    std::optional<TimerId> timer;
    {
        std::lock_guard lock(state_->mutex);
        ++state_->token;
        timer.swap(state_->timer);
    }
    // Raising the token covers a wake-up that has already fired and sits in the main queue, which
    // cancelling at the clock can no longer reach. The clock is called after the lock is released.
    if (timer) state_->clock->cancel(*timer);
}

bool CaptionExpiryTimer::scheduled() const {
    std::lock_guard lock(state_->mutex);
    return state_->timer.has_value();
}

void CaptionExpiryTimer::reschedule(std::optional<double> at, std::function<void()> action) {
    cancel();
    if (!at) return;
    std::uint64_t token;
    {
        std::lock_guard lock(state_->mutex);
        token = state_->token;
    }
    std::weak_ptr<State> weak = state_;
    auto wake = [weak, token, action = std::move(action)]() mutable {
        auto state = weak.lock();
        if (!state) return;
        state->main->post([weak, token, action = std::move(action)] {
            auto state = weak.lock();
            if (!state) return;
            {
                std::lock_guard lock(state->mutex);
                // The action runs outside the lock, so it may itself call reschedule() or
                // cancel(), which take the same mutex.
                if (state->token != token) return;
                state->timer.reset();
            }
            action();
        });
    };
    // The virtual clock fires a timer that is already due inside schedule(): no lock is held here.
    TimerId id = state_->clock->schedule(Instant::fromSeconds(*at), std::move(wake));
    std::lock_guard lock(state_->mutex);
    // The id is stored only if no cancel came in between; otherwise a replaced timer would show as
    // scheduled.
    if (state_->token == token) state_->timer = id;
}

} // namespace TavikDesktop
