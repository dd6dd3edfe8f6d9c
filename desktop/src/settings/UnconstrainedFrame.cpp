/*
 * Holds one optional window id in a function-local static: installing overwrites it, and
 * forgetting clears it only when the given id is the recorded one.
 */
#include "settings/UnconstrainedFrame.hpp"

namespace TavikDesktop {
namespace {

std::optional<SettingsWindowId>& recorded() {
    static std::optional<SettingsWindowId> window;
    return window;
}

} // namespace

void installUnconstrainedFrame(SettingsWindowId window) { recorded() = window; }

std::optional<SettingsWindowId> unconstrainedWindow() { return recorded(); }

void forgetUnconstrainedFrame(SettingsWindowId window) {
    if (recorded() == window) recorded().reset();
}

} // namespace TavikDesktop
