#pragma once

// A window manager on the test's own X server (openbox, when it is installed): windows then get
// title bars and borders, and the manager places and stacks them as a person's desktop does.

#include <X11/Xlib.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace TavikDesktop::testing {

class WindowManager {
public:
    static bool available() { return std::system("command -v openbox >/dev/null") == 0; }

    // Starts on $DISPLAY; `running()` tells whether it took over the screen within ten seconds.
    WindowManager() {
        char program[] = "openbox";
        char session[] = "--sm-disable";
        char* argv[] = {program, session, nullptr};
        if (posix_spawnp(&pid_, program, nullptr, nullptr, argv, environ) != 0) {
            pid_ = -1;
            return;
        }
        Display* display = XOpenDisplay(nullptr);
        if (!display) return;
        const Atom selection = XInternAtom(display, "WM_S0", False);
        for (int tries = 0; tries < 200 && !running_; ++tries) {
            running_ = XGetSelectionOwner(display, selection) != None;
            if (!running_) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        XCloseDisplay(display);
    }
    ~WindowManager() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
    }
    WindowManager(const WindowManager&) = delete;
    WindowManager& operator=(const WindowManager&) = delete;

    bool running() const { return running_; }

private:
    pid_t pid_ = -1;
    bool running_ = false;
};

} // namespace TavikDesktop::testing
