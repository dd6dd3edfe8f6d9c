#include "WindowManager.hpp"

#include <X11/Xlib.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace TavikDesktop::testing {

bool WindowManager::available() { return std::system("command -v openbox >/dev/null") == 0; }

WindowManager::WindowManager() {
    char program[] = "openbox";
    char session[] = "--sm-disable";
    char* argv[] = {program, session, nullptr};
    if (posix_spawnp(&pid_, program, nullptr, nullptr, argv, environ) != 0) {
        pid_ = -1;
        return;
    }
    Display* display = XOpenDisplay(nullptr);
    if (!display) return;
    // A window manager owns the screen's WM_S0 selection once it manages the screen.
    const Atom selection = XInternAtom(display, "WM_S0", False);
    for (int tries = 0; tries < 200 && !running_; ++tries) {
        running_ = XGetSelectionOwner(display, selection) != None;
        if (!running_) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    XCloseDisplay(display);
}

WindowManager::~WindowManager() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
}

} // namespace TavikDesktop::testing
