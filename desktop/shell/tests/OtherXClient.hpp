#pragma once

// Include after Qt's headers: Xlib's macros clash with Qt's names.

#include <X11/Xlib.h>
#include <X11/keysym.h>

#include <string>

namespace TavikDesktop::testing {

// Another X client holding grabs on the root window.
class OtherXClient {
public:
    explicit OtherXClient(const std::string& display) : display_(XOpenDisplay(display.c_str())) {}
    ~OtherXClient() {
        if (display_) XCloseDisplay(display_);
    }
    // Grabs keysym with the X modifier mask; false when the server refused it.
    bool grab(KeySym keysym, unsigned int mask) {
        refused = false;
        auto previous = XSetErrorHandler([](Display*, XErrorEvent*) {
            refused = true;
            return 0;
        });
        XGrabKey(display_, XKeysymToKeycode(display_, keysym), mask, DefaultRootWindow(display_), False, GrabModeAsync,
                 GrabModeAsync);
        XSync(display_, False);
        XSetErrorHandler(previous);
        return !refused;
    }
    void ungrabAll() {
        XUngrabKey(display_, AnyKey, AnyModifier, DefaultRootWindow(display_));
        XSync(display_, False);
    }

private:
    static inline bool refused = false;
    Display* display_;
};

} // namespace TavikDesktop::testing
