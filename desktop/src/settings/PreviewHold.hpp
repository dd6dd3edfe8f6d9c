#pragma once

// The press-and-hold logic of the captions page's preview button: `begin` when a hold starts and
// `end` when it ends, exactly once each per hold, whatever mix of mouse, keyboard, focus and
// accessibility events arrives. The widget feeds its events in and obeys the returned "consumed".
// Main thread only.

#include <functional>
#include <memory>
#include <utility>

#include "shortcuts/ShortcutFeedback.hpp"

namespace TavikDesktop {

class PreviewHold : public std::enable_shared_from_this<PreviewHold> {
public:
    using Schedule = ShortcutFeedback::Schedule;
    enum class Key { space, enter, escape, other };

    // An accessibility press has no release; its hold ends by itself after this long.
    static constexpr auto accessibilityHold = std::chrono::seconds(5);

    static std::shared_ptr<PreviewHold> make(Schedule schedule);

    std::function<void()> begin = [] {};
    std::function<void()> end = [] {};

    bool holding() const noexcept { return holding_; }

    void mouseDown() { beginHold(); }
    // A left mouse-up anywhere in the application; the event goes on to its target.
    void mouseUp() { endHold(); }
    // True when the key press is consumed; false sends it on to the button's default handling.
    // Space and Return start a hold (their repeats are swallowed); Escape ends one.
    bool keyDown(Key key, bool isRepeat);
    // True when consumed: the Space or Return release that ends a hold.
    bool keyUp(Key key);
    // The application resigned active, or the button's window resigned key or is about to close.
    void focusLost() { endHold(); }
    void accessibilityPress();
    // The button is going away.
    void removed() { endHold(); }

private:
    explicit PreviewHold(Schedule schedule) : schedule_(std::move(schedule)) {}
    void beginHold();
    void endHold();

    Schedule schedule_;
    ShortcutFeedback::Cancel timeout_;
    bool holding_ = false;
};

} // namespace TavikDesktop
