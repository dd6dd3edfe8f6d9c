#include "system/EveryWorkspace.hpp"
#include "system/X11Display.hpp"

#include <QGuiApplication>
#include <QWindow>
#include <algorithm>

namespace {
// Xlib's headers define Expose as a macro.
constexpr auto exposeEvent = QEvent::Expose;
} // namespace

#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace TavikDesktop {

namespace {

// On every workspace: the sticky state and the all-desktops number. A window manager reads both from
// a window as it maps it and changes a mapped window's only on request, so both are written on the
// window before each mapping, and a window already mapped is also asked about through the root.
void keepOnEveryWorkspace(QWindow* window, bool mapped) {
    Display* display = applicationX11Display();
    if (!display || !window->handle()) return;
    const auto id = static_cast<Window>(window->winId());
    const Window root = DefaultRootWindow(display);
    const Atom state = XInternAtom(display, "_NET_WM_STATE", False);
    const Atom sticky = XInternAtom(display, "_NET_WM_STATE_STICKY", False);
    const Atom desktop = XInternAtom(display, "_NET_WM_DESKTOP", False);
    const unsigned long everyDesktop = 0xFFFFFFFF;
    if (mapped) {
        auto ask = [&](Atom message, long first, long second) {
            XEvent event{};
            event.xclient.type = ClientMessage;
            event.xclient.window = id;
            event.xclient.message_type = message;
            event.xclient.format = 32;
            event.xclient.data.l[0] = first;
            event.xclient.data.l[1] = second;
            event.xclient.data.l[3] = 1; // from a normal application
            XSendEvent(display, root, False, SubstructureRedirectMask | SubstructureNotifyMask, &event);
        };
        ask(state, 1 /* add */, static_cast<long>(sticky));
        ask(desktop, static_cast<long>(everyDesktop), 1);
    }
    Atom type = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    bool present = false;
    if (XGetWindowProperty(display, id, state, 0, 1024, False, XA_ATOM, &type, &format, &count, &after, &data) == Success && data) {
        const auto* atoms = reinterpret_cast<const Atom*>(data);
        present = format == 32 && std::find(atoms, atoms + count, sticky) != atoms + count;
        XFree(data);
    }
    // Qt keeps the states it finds on the window when it maps it.
    if (!present) XChangeProperty(display, id, state, XA_ATOM, 32, PropModeAppend, reinterpret_cast<const unsigned char*>(&sticky), 1);
    XChangeProperty(display, id, desktop, XA_CARDINAL, 32, PropModeReplace, reinterpret_cast<const unsigned char*>(&everyDesktop), 1);
    XFlush(display);
}

// Writes the workspace state as the window is shown: Qt sends the show event before it maps the
// window, for the window manager to read; and once more when it is exposed, since Qt may map a new
// X window in place of the old one (after some changes of its flags).
class WorkspaceWatch final : public QObject {
public:
    explicit WorkspaceWatch(QWindow* window) : QObject(window), window_(window) { window->installEventFilter(this); }
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (watched != window_) return false;
        if (event->type() == QEvent::Show) {
            keepOnEveryWorkspace(window_, false);
            shown_ = true;
        } else if (event->type() == exposeEvent && shown_ && window_->isExposed()) {
            keepOnEveryWorkspace(window_, true);
            shown_ = false;
        }
        return false;
    }

private:
    QWindow* window_;
    bool shown_ = false;
};

} // namespace

void showOnEveryWorkspace(QWindow* window) {
    if (!window) return;
    if (!window->property("tavik.workspaceWatch").toBool()) {
        new WorkspaceWatch(window);
        window->setProperty("tavik.workspaceWatch", true);
    }
    if (window->isVisible()) keepOnEveryWorkspace(window, true);
}

} // namespace TavikDesktop
