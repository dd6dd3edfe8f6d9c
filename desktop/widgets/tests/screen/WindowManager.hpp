#pragma once

// A window manager on the test's own X server (openbox, when it is installed): windows then get
// title bars and borders, and the manager places and stacks them as a person's desktop does.

#include <sys/types.h>

namespace TavikDesktop::testing {

class WindowManager {
public:
    static bool available();

    // Starts on $DISPLAY; `running()` tells whether it took over the screen within ten seconds.
    WindowManager();
    ~WindowManager();
    WindowManager(const WindowManager&) = delete;
    WindowManager& operator=(const WindowManager&) = delete;

    bool running() const { return running_; }

private:
    pid_t pid_ = -1;
    bool running_ = false;
};

} // namespace TavikDesktop::testing
