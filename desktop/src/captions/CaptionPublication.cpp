#include "captions/CaptionPublication.hpp"

namespace TavikDesktop {

void CaptionPublication::schedule(std::function<void()> publish) {
    if (pending_) return;
    pending_ = true;
    const std::uint64_t ticket = ++ticket_;
    std::weak_ptr<CaptionPublication> weak = weak_from_this();
    enqueue_([weak, ticket, publish = std::move(publish)] {
        auto self = weak.lock();
        // A block scheduled before an invalidate is stale even if a later schedule set pending again.
        if (!self || !self->pending_ || self->ticket_ != ticket) return;
        self->pending_ = false;
        publish();
    });
}

void CaptionPublication::invalidate() {
    ++ticket_;
    pending_ = false;
}

} // namespace TavikDesktop
