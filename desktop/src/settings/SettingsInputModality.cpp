/*
 * Turns key presses and clicks in the watched window into writes of the keyboard-navigation flag.
 */
#include "settings/SettingsInputModality.hpp"

namespace TavikDesktop {

void SettingsInputModality::handle(const SettingsInputEvent& event) {
    if (!window_ || !event.window || *event.window != *window_) return;
    // Stays empty for events that say nothing about navigation, such as Command shortcuts, and the
    // flag is then left alone.
    std::optional<bool> keyboard;
    switch (event.kind) {
    case SettingsInputEvent::Kind::keyDown:
        if (!event.command) keyboard = true;
        break;
    case SettingsInputEvent::Kind::leftMouseDown:
    case SettingsInputEvent::Kind::rightMouseDown: keyboard = false; break;
    case SettingsInputEvent::Kind::other: break;
    }
    if (!keyboard || !setKeyboardNavigation) return;
    if (keyboardNavigation && keyboardNavigation() == *keyboard) return;
    setKeyboardNavigation(*keyboard);
}

} // namespace TavikDesktop
