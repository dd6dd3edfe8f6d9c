#pragma once

// The state behind the shortcut feedback capsule: which message is visible and for how long. A
// progress message shows only when its operation takes longer than half a second; final messages
// hide after 2 s (4 s for failures); while suppressed nothing shows and a final message waits; a
// report carrying the token of a replaced operation is ignored. Main thread only.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "clock/Clock.h"
#include "clock/MainThread.h"

namespace TavikDesktop {

class ShortcutFeedback : public std::enable_shared_from_this<ShortcutFeedback> {
public:
    struct Message {
        enum class Style { progress, enabled, disabled, information, failure };
        std::string title;
        std::string detail; // empty: no second line
        Style style = Style::information;
        friend bool operator==(const Message&, const Message&) = default;
    };

    // Cancels a scheduled action; a cancelled action never runs.
    using Cancel = std::function<void()>;
    // Runs `action` on the main thread after `delay`, unless cancelled first.
    using Schedule = std::function<Cancel(tavik::platform::Duration delay, std::function<void()> action)>;

    static constexpr auto progressDelay = std::chrono::milliseconds(500);
    static constexpr auto dismissal = std::chrono::seconds(2);
    static constexpr auto failureDismissal = std::chrono::seconds(4);

    // Timers on `clock` whose actions are posted to `main`.
    static Schedule scheduler(std::shared_ptr<tavik::platform::MainExecutor> main, tavik::platform::ClockRef clock);

    static std::shared_ptr<ShortcutFeedback> make(Schedule schedule);

    const std::optional<Message>& message() const noexcept { return message_; }
    std::uint64_t token() const noexcept { return token_; }
    bool suppressed() const noexcept { return suppressed_; }
    // Told after every assignment of `message`.
    std::function<void()> didChange;

    void reset();
    // Starts an operation with a progress message; returns its token.
    std::uint64_t begin(Message progress);
    void update(Message progress, std::uint64_t token);
    void finish(Message result, std::uint64_t token);
    void setSuppressed(bool suppressed);

private:
    explicit ShortcutFeedback(Schedule schedule) : schedule_(std::move(schedule)) {}
    void show(std::optional<Message> message);
    static void cancel(Cancel& task);

    std::optional<Message> message_;
    std::uint64_t token_ = 0;
    std::optional<Message> pending_;
    std::optional<Message> deferredResult_;
    bool elapsed_ = false;
    bool suppressed_ = false;
    Cancel progressTask_;
    Cancel dismissalTask_;
    Schedule schedule_;
};

} // namespace TavikDesktop
