#include "system/XHotKeys.hpp"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>

namespace TavikDesktop {
namespace {

constexpr unsigned int comboMask = ShiftMask | ControlMask | Mod1Mask | Mod4Mask;

// Errors seen while a trap is set; Xlib's error handler is process-wide, so the trap is short-lived
// and only set on the thread that owns the connection.
int trappedErrors = 0;

int countError(Display*, XErrorEvent*) {
    ++trappedErrors;
    return 0;
}

// Collects the errors of the requests sent while it is alive; XSync makes the server answer them
// before the previous handler comes back.
class ErrorTrap {
public:
    explicit ErrorTrap(Display* display) : display_(display) {
        XSync(display_, False);
        trappedErrors = 0;
        previous_ = XSetErrorHandler(countError);
    }
    ~ErrorTrap() { finish(); }
    ErrorTrap(const ErrorTrap&) = delete;
    ErrorTrap& operator=(const ErrorTrap&) = delete;

    int finish() {
        if (!finished_) {
            XSync(display_, False);
            XSetErrorHandler(previous_);
            finished_ = true;
            errors_ = trappedErrors;
        }
        return errors_;
    }

private:
    Display* display_;
    int (*previous_)(Display*, XErrorEvent*) = nullptr;
    bool finished_ = false;
    int errors_ = 0;
};

// The modifier bit Num_Lock sets on this keyboard (Mod2 on nearly all of them).
unsigned int findNumLockMask(Display* display) {
    const KeyCode numLock = XKeysymToKeycode(display, XK_Num_Lock);
    XModifierKeymap* map = XGetModifierMapping(display);
    unsigned int mask = 0;
    if (map && numLock != 0) {
        for (int modifier = 0; modifier < 8 && !mask; ++modifier)
            for (int k = 0; k < map->max_keypermod; ++k)
                if (map->modifiermap[modifier * map->max_keypermod + k] == numLock) mask = 1u << modifier;
    }
    if (map) XFreeModifiermap(map);
    return mask ? mask : Mod2Mask;
}

} // namespace

std::unique_ptr<XHotKeys> XHotKeys::open(const std::string& display) {
    Display* connection = XOpenDisplay(display.empty() ? nullptr : display.c_str());
    if (!connection) return nullptr;
    std::unique_ptr<XHotKeys> keys(new XHotKeys(connection));
    Bool supported = False;
    keys->detectableAutoRepeat_ = XkbSetDetectableAutoRepeat(connection, True, &supported) && supported;
    keys->numLockMask_ = findNumLockMask(connection);
    return keys;
}

XHotKeys::~XHotKeys() {
    XCloseDisplay(display_); // releases every grab of this connection
}

int XHotKeys::fd() const {
    return ConnectionNumber(display_);
}

std::vector<unsigned int> XHotKeys::variants(unsigned int modifiers) const {
    return {modifiers, modifiers | LockMask, modifiers | numLockMask_, modifiers | LockMask | numLockMask_};
}

bool XHotKeys::grab(Key key) {
    const KeyCode code = XKeysymToKeycode(display_, key.keysym);
    if (code == 0) return false;
    const auto id = std::pair{static_cast<unsigned int>(code), key.modifiers & comboMask};
    if (grabbed_.contains(id)) return true;
    const Window root = DefaultRootWindow(display_);
    ErrorTrap trap(display_);
    for (auto modifiers : variants(id.second))
        XGrabKey(display_, code, modifiers, root, False, GrabModeAsync, GrabModeAsync);
    if (trap.finish() == 0) {
        grabbed_.emplace(id, key);
        return true;
    }
    // Refused (BadAccess): release the variants that were granted.
    ErrorTrap cleanup(display_);
    for (auto modifiers : variants(id.second)) XUngrabKey(display_, code, modifiers, root);
    return false;
}

void XHotKeys::ungrab(Key key) {
    const KeyCode code = XKeysymToKeycode(display_, key.keysym);
    const auto id = std::pair{static_cast<unsigned int>(code), key.modifiers & comboMask};
    if (code == 0 || grabbed_.erase(id) == 0) return;
    ErrorTrap trap(display_);
    for (auto modifiers : variants(id.second)) XUngrabKey(display_, code, modifiers, DefaultRootWindow(display_));
}

std::vector<XHotKeys::Event> XHotKeys::read() {
    std::vector<Event> events;
    while (XPending(display_) > 0) {
        XEvent event;
        XNextEvent(display_, &event);
        if (event.type != KeyPress && event.type != KeyRelease) continue;
        const unsigned int code = event.xkey.keycode;
        if (event.type == KeyPress) {
            auto found = grabbed_.find({code, event.xkey.state & comboMask});
            if (found == grabbed_.end()) continue;
            pressed_[code] = found->second;
            events.push_back({found->second, true});
        } else if (auto found = pressed_.find(code); found != pressed_.end()) {
            events.push_back({found->second, false});
            pressed_.erase(found);
        }
    }
    return events;
}

} // namespace TavikDesktop
