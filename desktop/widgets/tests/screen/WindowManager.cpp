#include "WindowManager.hpp"

#include <X11/Xlib.h>

#include <cstdlib>
#include <memory>

namespace TavikDesktop::testing {

namespace {

// Whether a window manager manages the screen of $DISPLAY. Owning the screen's WM_S0 selection is not
// enough: a manager still starting leaves a window shown then unmanaged, without a frame. So the
// check is a probe window of its own that the manager has taken (it set the window's WM_STATE),
// mapped again while it has not, as a request the manager missed while it started is not made again.
std::function<bool()> screenManaged() {
    std::shared_ptr<Display> display(XOpenDisplay(nullptr), [](Display* opened) {
        if (opened) XCloseDisplay(opened);
    });
    if (!display) return [] { return false; };
    const Window probe = XCreateSimpleWindow(display.get(), DefaultRootWindow(display.get()), 0, 0, 1, 1, 0, 0, 0);
    std::shared_ptr<void> destroy(nullptr, [display, probe](void*) { XDestroyWindow(display.get(), probe); });
    const Atom state = XInternAtom(display.get(), "WM_STATE", False);
    return [display, probe, state, destroy] {
        Atom type = None;
        int format = 0;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        const bool managed = XGetWindowProperty(display.get(), probe, state, 0, 0, False, AnyPropertyType, &type, &format,
                                                &count, &after, &data) == Success &&
                             type != None;
        if (data) XFree(data);
        XUnmapWindow(display.get(), probe); // taken, the probe leaves the screen to the tests' windows
        if (!managed) XMapWindow(display.get(), probe);
        XSync(display.get(), False);
        return managed;
    };
}

} // namespace

bool WindowManager::available() { return std::system("command -v openbox >/dev/null") == 0; }

WindowManager::WindowManager() : server_({"openbox", "--sm-disable"}, screenManaged()) {}

} // namespace TavikDesktop::testing
