/*
 * Funnels all input events into beginHold and endHold, where one flag makes repeated starts and
 * ends harmless.
 */
#include "settings/PreviewHold.hpp"

namespace TavikDesktop {

// Shared ownership is required because the timeout refers back through weak_from_this.
std::shared_ptr<PreviewHold> PreviewHold::make(Schedule schedule) {
    return std::shared_ptr<PreviewHold>(new PreviewHold(std::move(schedule)));
}

bool PreviewHold::keyDown(Key key, bool isRepeat) {
    if (holding_ && key == Key::escape) {
        endHold();
        return true;
    }
    if (key != Key::space && key != Key::enter) return false;
    if (!isRepeat) beginHold();
    return true;
}

bool PreviewHold::keyUp(Key key) {
    if (!holding_ || (key != Key::space && key != Key::enter)) return false;
    endHold();
    return true;
}

void PreviewHold::accessibilityPress() {
    beginHold();
    // Each press schedules its own end; only the latest is kept, and ending the hold cancels it.
    if (timeout_) timeout_();
    // The weak reference lets the object go away before the timeout fires.
    timeout_ = schedule_(accessibilityHold, [weak = weak_from_this()] {
        if (auto self = weak.lock()) self->endHold();
    });
}

void PreviewHold::beginHold() {
    if (holding_) return;
    holding_ = true;
    begin();
}

void PreviewHold::endHold() {
    if (!holding_) return;
    // Cleared before the callbacks, so an endHold called from within them returns at once.
    holding_ = false;
    if (auto cancel = std::exchange(timeout_, nullptr)) cancel();
    end();
}

} // namespace TavikDesktop
