#include "WindowManager.hpp"

#include <X11/Xlib.h>

#include <cstdlib>
#include <memory>

namespace TavikDesktop::testing {

namespace {

// Whether a window manager manages the screen of $DISPLAY: it then owns the screen's WM_S0 selection.
std::function<bool()> screenManaged() {
    std::shared_ptr<Display> display(XOpenDisplay(nullptr), [](Display* opened) {
        if (opened) XCloseDisplay(opened);
    });
    if (!display) return [] { return false; };
    const Atom selection = XInternAtom(display.get(), "WM_S0", False);
    return [display, selection] { return XGetSelectionOwner(display.get(), selection) != None; };
}

} // namespace

bool WindowManager::available() { return std::system("command -v openbox >/dev/null") == 0; }

WindowManager::WindowManager() : server_({"openbox", "--sm-disable"}, screenManaged()) {}

} // namespace TavikDesktop::testing
