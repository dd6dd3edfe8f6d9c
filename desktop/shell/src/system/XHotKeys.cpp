#include "system/XHotKeys.hpp"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>

#include <algorithm>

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

bool XHotKeys::grabCode(unsigned int code, unsigned int modifiers) {
    const Window root = DefaultRootWindow(display_);
    ErrorTrap trap(display_);
    for (auto variant : variants(modifiers)) XGrabKey(display_, code, variant, root, False, GrabModeAsync, GrabModeAsync);
    if (trap.finish() == 0) return true;
    // Refused (BadAccess): release the variants that were granted.
    ErrorTrap cleanup(display_);
    for (auto variant : variants(modifiers)) XUngrabKey(display_, code, variant, root);
    return false;
}

bool XHotKeys::grab(Key key) {
    key.modifiers &= comboMask;
    if (grabbed_.contains(key)) return true;
    const KeyCode code = XKeysymToKeycode(display_, key.keysym);
    if (code == 0 || !grabCode(code, key.modifiers)) return false;
    grabbed_.emplace(key, code);
    return true;
}

void XHotKeys::ungrab(Key key) {
    key.modifiers &= comboMask;
    auto found = grabbed_.find(key);
    if (found == grabbed_.end()) return;
    const unsigned int code = found->second;
    grabbed_.erase(found);
    if (code == 0) return;
    ErrorTrap trap(display_);
    for (auto modifiers : variants(key.modifiers)) XUngrabKey(display_, code, modifiers, DefaultRootWindow(display_));
}

void XHotKeys::regrab() {
    const Window root = DefaultRootWindow(display_);
    {
        ErrorTrap trap(display_);
        for (const auto& [key, code] : grabbed_)
            if (code != 0) XUngrabKey(display_, code, AnyModifier, root);
    }
    pressed_.clear();
    numLockMask_ = findNumLockMask(display_);
    // A keysym the new mapping lacks, or a key another client took meanwhile, stays wanted without
    // a grab until a later mapping offers it again.
    for (auto& [key, code] : grabbed_) {
        const KeyCode now = XKeysymToKeycode(display_, key.keysym);
        code = now != 0 && grabCode(now, key.modifiers) ? now : 0;
    }
}

std::vector<XHotKeys::Event> XHotKeys::read() {
    std::vector<Event> events;
    bool remapped = false;
    while (XPending(display_) > 0) {
        XEvent event;
        XNextEvent(display_, &event);
        if (event.type == MappingNotify) {
            XRefreshKeyboardMapping(&event.xmapping);
            remapped = remapped || event.xmapping.request == MappingKeyboard || event.xmapping.request == MappingModifier;
            continue;
        }
        if (event.type != KeyPress && event.type != KeyRelease) continue;
        const unsigned int code = event.xkey.keycode;
        if (event.type == KeyPress) {
            const unsigned int modifiers = event.xkey.state & comboMask;
            auto found = std::find_if(grabbed_.begin(), grabbed_.end(), [&](const auto& entry) {
                return entry.second == code && entry.first.modifiers == modifiers;
            });
            if (found == grabbed_.end()) continue;
            pressed_[code] = found->first;
            events.push_back({found->first, true});
        } else if (auto found = pressed_.find(code); found != pressed_.end()) {
            events.push_back({found->second, false});
            pressed_.erase(found);
        }
    }
    if (remapped) regrab();
    return events;
}

} // namespace TavikDesktop
