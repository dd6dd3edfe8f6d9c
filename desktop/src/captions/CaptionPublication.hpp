#pragma once

#include <cstdint>
#include <functional>
#include <memory>

namespace TavikDesktop {

// Publishes a change that touches only the captions once, in a later turn of the main loop, however
// many such changes arrive before it; any other change is published at once and cancels what is
// scheduled. Main thread only. Create with std::make_shared: a scheduled block holds it weakly.
class CaptionPublication : public std::enable_shared_from_this<CaptionPublication> {
public:
    using Block = std::function<void()>;
    // Runs a block later on the main thread (the desktop posts it to the main executor).
    using Enqueue = std::function<void(Block)>;

    explicit CaptionPublication(Enqueue enqueue) : enqueue_(std::move(enqueue)) {}

    // A captions-only change: schedules `publish` unless a scheduled block will publish anyway.
    void schedule(std::function<void()> publish);
    // Any other change: the caller publishes right after, so nothing scheduled may publish.
    void invalidate();

    bool pending() const noexcept { return pending_; }
    std::uint64_t ticket() const noexcept { return ticket_; }

private:
    Enqueue enqueue_;
    std::uint64_t ticket_ = 0;
    bool pending_ = false;
};

} // namespace TavikDesktop
