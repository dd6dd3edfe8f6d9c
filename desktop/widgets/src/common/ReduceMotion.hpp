#pragma once

// The desktop's one rule for leaving out animations: GNOME's interface setting "enable-animations"
// (org.gnome.desktop.interface) where that schema is installed, else Qt's flag for animated widgets.
// The rule is asked at every animation, so a change of the setting counts from the next one. The
// settings window and the shortcut feedback panel both take it. Main thread only.

#include <functional>
#include <optional>

namespace TavikDesktop {

struct MotionSettings {
    // GNOME's "enable-animations"; none where the schema or its key is missing.
    std::function<std::optional<bool>()> desktopAnimations;
    // Qt's flag for animated widgets.
    std::function<bool()> toolkitAnimations;

    // Read from GSettings and from Qt.
    static MotionSettings system();
};

// True when motion is to be reduced: the desktop's setting when it has one, else Qt's flag.
std::function<bool()> reduceMotionRule(MotionSettings settings);

// GNOME's "enable-animations" through GSettings; none without the schema or the key.
std::optional<bool> gnomeAnimationsEnabled();

} // namespace TavikDesktop
