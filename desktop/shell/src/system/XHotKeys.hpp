#pragma once

// Passive key grabs on the root window of an X display, on a connection of their own, so that a key
// combination reaches us while another application has the focus. Plain Xlib: the caller watches
// fd() in its event loop and calls read() when it becomes readable. One thread only (the caller's).

#include <map>
#include <memory>
#include <string>
#include <vector>

typedef struct _XDisplay Display;

namespace TavikDesktop {

class XHotKeys {
public:
    // An X keysym and a mask of ShiftMask, ControlMask, Mod1Mask (Alt) and Mod4Mask (Super).
    struct Key {
        unsigned long keysym = 0;
        unsigned int modifiers = 0;
        friend auto operator<=>(const Key&, const Key&) = default;
    };
    struct Event {
        Key key;
        bool press = true;
    };

    // Opens `display` (empty: $DISPLAY) with detectable auto-repeat, so a held key repeats its press
    // without a release in between. None when the display cannot be opened.
    static std::unique_ptr<XHotKeys> open(const std::string& display = {});
    ~XHotKeys();
    XHotKeys(const XHotKeys&) = delete;
    XHotKeys& operator=(const XHotKeys&) = delete;

    // The connection's socket: readable when the server sent something.
    int fd() const;
    bool detectableAutoRepeat() const noexcept { return detectableAutoRepeat_; }

    // Grabs the key, also with CapsLock and NumLock on. False, with nothing left grabbed, when the
    // keysym has no key on this keyboard or the server refuses a grab (another client holds it).
    // A keyboard mapping that changes later (another layout) moves the grab to the keysym's new key.
    bool grab(Key key);
    void ungrab(Key key);

    // The key events of grabbed keys that arrived since the last call (including those Xlib already
    // queued while waiting for a reply). A release belongs to the combination whose press started it,
    // whatever modifiers are still down. A changed keyboard mapping is followed here: the grabs move
    // to the keys that now carry their keysyms.
    std::vector<Event> read();

private:
    explicit XHotKeys(Display* display) : display_(display) {}
    std::vector<unsigned int> variants(unsigned int modifiers) const;
    // Grabs `code` with the modifiers and their lock variants; false, with none left, when refused.
    bool grabCode(unsigned int code, unsigned int modifiers);
    void regrab();

    Display* display_;
    bool detectableAutoRepeat_ = false;
    unsigned int numLockMask_ = 0;
    std::map<unsigned int, Key> pressed_; // keycode → the combination its press matched
    std::map<Key, unsigned int> grabbed_; // key (modifiers masked) → the keycode grabbed for it, 0 for none
};

} // namespace TavikDesktop
