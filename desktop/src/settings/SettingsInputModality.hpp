#pragma once

// Which input the user used last in the settings window: true after a key press, false after a
// mouse click. The pages show focus rings only while it is true. The widget feeds the
// application's events in; windows are told apart by an opaque identifier. Main thread only.

#include <cstdint>
#include <functional>
#include <optional>

namespace TavikDesktop {

using SettingsWindowId = std::uintptr_t;

struct SettingsInputEvent {
    enum class Kind { keyDown, leftMouseDown, rightMouseDown, other };
    Kind kind = Kind::other;
    std::optional<SettingsWindowId> window{}; // none for an event that belongs to no window
    bool command = false;                     // a Command (Ctrl) shortcut, which is no navigation
};

class SettingsInputModality {
public:
    // The binding; written only when the value differs from what it reads.
    std::function<bool()> keyboardNavigation;
    std::function<void(bool)> setKeyboardNavigation;

    // The view has moved to `window` (none: out of any window); events are watched only while it
    // is in one.
    void movedToWindow(std::optional<SettingsWindowId> window) { window_ = window; }
    void removed() { window_.reset(); }
    bool isWatching() const noexcept { return window_.has_value(); }

    // Events of other windows, or while not in a window, change nothing.
    void handle(const SettingsInputEvent& event);

private:
    std::optional<SettingsWindowId> window_;
};

} // namespace TavikDesktop
