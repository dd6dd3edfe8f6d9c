#pragma once

// What the settings window's preview anchor calls when it must show the caption preview and no
// preview window is attached yet; the desktop installs it at start-up. Main thread only.

#include <functional>

namespace TavikDesktop {

inline std::function<void()>& previewRequestHook() {
    static std::function<void()> hook;
    return hook;
}

} // namespace TavikDesktop
