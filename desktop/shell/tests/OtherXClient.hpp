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
    // Moves `keysym` from its key to a key that carries nothing, as a change of layout does; the new
    // key, 0 when none is free.
    KeyCode moveKey(KeySym keysym) {
        int first = 0, last = 0;
        XDisplayKeycodes(display_, &first, &last);
        const KeyCode from = XKeysymToKeycode(display_, keysym);
        KeyCode to = 0;
        for (int code = last; code >= first && to == 0; --code) {
            int perKey = 0;
            KeySym* symbols = XGetKeyboardMapping(display_, static_cast<KeyCode>(code), 1, &perKey);
            bool empty = true;
            for (int i = 0; i < perKey; ++i) empty = empty && symbols[i] == NoSymbol;
            XFree(symbols);
            if (empty && code != from) to = static_cast<KeyCode>(code);
        }
        if (to == 0 || from == 0) return 0;
        KeySym none = NoSymbol;
        XChangeKeyboardMapping(display_, to, 1, &keysym, 1);
        XChangeKeyboardMapping(display_, from, 1, &none, 1);
        XSync(display_, False);
        return to;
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
