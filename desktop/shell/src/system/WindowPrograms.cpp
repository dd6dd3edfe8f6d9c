/*
 * Collects the executable paths behind the windows of an X display. Each call opens its own
 * connection, takes the window list from the root window, and follows each window's process id
 * through /proc to a path. A window that closes meanwhile, carries no process id or has no
 * readable path drops out, and the set merges several windows of one program.
 */
#include "system/WindowPrograms.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <unistd.h>

#include <climits>
#include <memory>
#include <vector>

namespace TavikDesktop {
namespace {

// A whole 32-bit-format property of a window; empty when it is missing or of another type.
std::vector<unsigned long> cardinals(Display* display, Window window, Atom property, Atom type) {
    Atom actualType = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(display, window, property, 0, 4096, False, type, &actualType, &format, &count, &after, &data) !=
            Success ||
        data == nullptr)
        return {};
    std::vector<unsigned long> values;
    // Xlib hands 32-bit items as longs.
    if (actualType == type && format == 32) {
        auto* items = reinterpret_cast<unsigned long*>(data);
        values.assign(items, items + count);
    }
    // Xlib can hand back a buffer even when the type does not match, so it is freed outside that
    // check.
    XFree(data);
    return values;
}

// A window may close while it is read; Xlib's default handler would end the process for that.
int ignoreError(Display*, XErrorEvent*) { return 0; }

std::string programOf(unsigned long pid) {
    char buffer[PATH_MAX];
    const std::string link = "/proc/" + std::to_string(pid) + "/exe";
    // readlink writes no terminator, so the string is built from the returned length; a process
    // that has ended gives -1 and an empty result.
    const ssize_t length = ::readlink(link.c_str(), buffer, sizeof buffer - 1);
    if (length <= 0) return {};
    std::string program(buffer, static_cast<std::size_t>(length));
    // Linux adds this suffix when the running file was removed or replaced, as an update does:
    // "/usr/bin/foo (deleted)", 22 characters, is cut to the 12 of "/usr/bin/foo".
    const std::string deleted = " (deleted)";
    if (program.size() > deleted.size() && program.compare(program.size() - deleted.size(), deleted.size(), deleted) == 0)
        program.resize(program.size() - deleted.size());
    return program;
}

} // namespace

std::set<std::string> windowPrograms() {
    std::unique_ptr<Display, int (*)(Display*)> display(XOpenDisplay(nullptr), XCloseDisplay);
    if (!display) return {};
    // Xlib keeps one error handler for the whole process, not one per display, so the previous one
    // must be put back.
    const auto previous = XSetErrorHandler(ignoreError);
    const Window root = DefaultRootWindow(display.get());
    const Atom pidAtom = XInternAtom(display.get(), "_NET_WM_PID", False);
    std::vector<unsigned long> windows =
        cardinals(display.get(), root, XInternAtom(display.get(), "_NET_CLIENT_LIST", False), XA_WINDOW);
    if (windows.empty()) {
        Window parent = 0, ignored = 0;
        Window* children = nullptr;
        unsigned int count = 0;
        if (XQueryTree(display.get(), root, &ignored, &parent, &children, &count) != 0 && children != nullptr) {
            for (unsigned int i = 0; i < count; ++i) {
                XWindowAttributes attributes;
                if (XGetWindowAttributes(display.get(), children[i], &attributes) != 0 &&
                    attributes.map_state == IsViewable && attributes.c_class == InputOutput)
                    windows.push_back(children[i]);
            }
            XFree(children);
        }
    }
    std::set<std::string> programs;
    for (unsigned long window : windows) {
        const std::vector<unsigned long> pid = cardinals(display.get(), static_cast<Window>(window), pidAtom, XA_CARDINAL);
        if (pid.empty()) continue;
        if (std::string program = programOf(pid.front()); !program.empty()) programs.insert(std::move(program));
    }
    // Brings in outstanding errors while ignoreError is still installed; after the restore they
    // would reach the previous handler.
    XSync(display.get(), False);
    XSetErrorHandler(previous);
    return programs;
}

} // namespace TavikDesktop
