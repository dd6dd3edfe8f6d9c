/*
 * Moves a feedback message through begin, update and finish, with one timer for the delayed
 * progress message and one for dismissal. begin and reset raise the token, and reports and timers
 * compare theirs with it, so those of a replaced operation fall away. pending_ holds the progress
 * message, elapsed_ says its delay has passed, and deferredResult_ keeps a result that came while
 * suppressed.
 */
#include "shortcuts/ShortcutFeedback.hpp"

#include <atomic>

namespace TavikDesktop {

using tavik::platform::Duration;

ShortcutFeedback::Schedule ShortcutFeedback::scheduler(std::shared_ptr<tavik::platform::MainExecutor> main,
                                                       tavik::platform::ClockRef clock) {
    return [main = std::move(main), clock = std::move(clock)](Duration delay, std::function<void()> action) -> Cancel {
        // Covers the gap after the timer has fired but before the main thread runs the posted
        // action, when cancelling the timer comes too late.
        auto cancelled = std::make_shared<std::atomic<bool>>(false);
        auto id = clock->schedule(clock->now() + delay, [main, cancelled, action = std::move(action)]() mutable {
            main->post([cancelled, action = std::move(action)] {
                if (!cancelled->load()) action();
            });
        });
        return [clock, id, cancelled] {
            cancelled->store(true);
            clock->cancel(id);
        };
    };
}

std::shared_ptr<ShortcutFeedback> ShortcutFeedback::make(Schedule schedule) {
    return std::shared_ptr<ShortcutFeedback>(new ShortcutFeedback(std::move(schedule)));
}

void ShortcutFeedback::cancel(Cancel& task) {
    if (task) task();
    task = nullptr;
}

void ShortcutFeedback::show(std::optional<Message> message) {
    message_ = std::move(message);
    if (didChange) didChange();
}

void ShortcutFeedback::reset() {
    ++token_;
    cancel(progressTask_);
    cancel(dismissalTask_);
    pending_.reset();
    deferredResult_.reset();
    elapsed_ = false;
    show(std::nullopt);
}

std::uint64_t ShortcutFeedback::begin(Message progress) {
    reset();
    pending_ = std::move(progress);
    std::weak_ptr<ShortcutFeedback> weak = weak_from_this();
    const std::uint64_t token = token_;
    progressTask_ = schedule_(progressDelay, [weak, token] {
        auto self = weak.lock();
        if (!self || self->token_ != token || !self->pending_) return;
        // Recorded even while suppressed, so that lifting the suppression can show the progress
        // message at once.
        self->elapsed_ = true;
        if (!self->suppressed_) self->show(self->pending_);
    });
    return token_;
}

void ShortcutFeedback::update(Message progress, std::uint64_t token) {
    if (token != token_ || !pending_) return;
    pending_ = std::move(progress);
    // Before the delay has passed only the stored text changes, and the timer later shows the
    // latest one.
    if (elapsed_ && !suppressed_) show(pending_);
}

void ShortcutFeedback::finish(Message result, std::uint64_t token) {
    if (token != token_) return;
    cancel(progressTask_);
    pending_.reset();
    elapsed_ = false;
    if (suppressed_) {
        deferredResult_ = std::move(result);
        return;
    }
    // Must be read before result is moved from.
    Duration delay = result.style == Message::Style::failure ? Duration(failureDismissal) : Duration(dismissal);
    show(std::move(result));
    // A second finish with the same token passes the token check, so the first one's timer would
    // otherwise hide the new message early.
    cancel(dismissalTask_);
    std::weak_ptr<ShortcutFeedback> weak = weak_from_this();
    dismissalTask_ = schedule_(delay, [weak, token] {
        auto self = weak.lock();
        if (self && self->token_ == token) self->show(std::nullopt);
    });
}

void ShortcutFeedback::setSuppressed(bool suppressed) {
    if (suppressed == suppressed_) return;
    suppressed_ = suppressed;
    if (suppressed) {
        show(std::nullopt);
    } else if (deferredResult_) {
        Message result = std::move(*deferredResult_);
        deferredResult_.reset();
        // suppressed_ is already false, so the waiting result shows now and gets its full 2 or 4
        // seconds.
        finish(std::move(result), token_);
    } else if (elapsed_ && pending_) {
        show(pending_);
    }
}

} // namespace TavikDesktop
