/*
 * Judges a NetworkManager state number and drives a reachability set by hand. Each listener call
 * is made with the mutex released, so the listener may call back into the fake without deadlock.
 */
#include "network/NetworkReachability.h"

namespace tavik::platform {

bool networkManagerStateIsReachable(std::optional<std::uint32_t> state) noexcept {
    if (!state) return true;
    switch (*state) {
    case 10: // asleep
    case 20: // disconnected
    case 30: // disconnecting
    case 40: // connecting
        return false;
    default:
        return true;
    }
}

void FakeNetworkReachability::start(Listener listener) {
    bool reachable;
    {
        std::lock_guard lock(mutex_);
        listener_ = std::move(listener);
        reachable = reachable_;
    }
    listener_(reachable);
}

void FakeNetworkReachability::cancel() {
    std::lock_guard lock(mutex_);
    cancelled_ = true;
}

void FakeNetworkReachability::set(bool reachable) {
    Listener listener;
    {
        std::lock_guard lock(mutex_);
        // An unchanged answer reaches nobody: set(true) on a default-made fake, which begins at
        // true, returns here.
        if (reachable_ == reachable) return;
        reachable_ = reachable;
        // After a cancel the new answer is still kept; only the call is withheld.
        if (cancelled_) return;
        listener = listener_;
    }
    if (listener) listener(reachable);
}

bool FakeNetworkReachability::started() const {
    std::lock_guard lock(mutex_);
    return static_cast<bool>(listener_);
}

bool FakeNetworkReachability::cancelled() const {
    std::lock_guard lock(mutex_);
    return cancelled_;
}

} // namespace tavik::platform
