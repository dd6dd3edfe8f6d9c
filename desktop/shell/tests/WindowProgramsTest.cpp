#include "system/WindowPrograms.hpp"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>

#include <gtest/gtest.h>

#include "XvfbServer.hpp"

// Last: Xlib's macros (None, Bool) clash with the test framework's names.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace {

// A mapped top-level window of this process, marked with its process id as window managers expect.
struct OwnWindow {
    std::unique_ptr<Display, int (*)(Display*)> display;
    Window window = 0;
    OwnWindow(const std::string& name, bool mapped) : display(XOpenDisplay(name.c_str()), XCloseDisplay) {
        if (!display) return;
        window = XCreateSimpleWindow(display.get(), DefaultRootWindow(display.get()), 0, 0, 40, 40, 0, 0, 0);
        const unsigned long pid = static_cast<unsigned long>(::getpid());
        XChangeProperty(display.get(), window, XInternAtom(display.get(), "_NET_WM_PID", False), XA_CARDINAL, 32,
                        PropModeReplace, reinterpret_cast<const unsigned char*>(&pid), 1);
        if (mapped) XMapWindow(display.get(), window);
        XSync(display.get(), False);
    }
};

TEST(WindowPrograms, AProgramShowingAWindowIsFoundByItsPathAndAnUnmappedOneIsNot) {
    if (!TavikDesktop::testing::XvfbServer::available()) GTEST_SKIP() << "Xvfb and xdotool are needed";
    TavikDesktop::testing::XvfbServer x;
    ASSERT_FALSE(x.display.empty()) << x.failure();
    const char* before = std::getenv("DISPLAY");
    const std::string previous = before ? before : "";
    struct Restore {
        const std::string& display;
        ~Restore() { display.empty() ? ::unsetenv("DISPLAY") : ::setenv("DISPLAY", display.c_str(), 1); }
    } restore{previous}; // the other tests of this program keep their display
    ::setenv("DISPLAY", x.display.c_str(), 1);
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    {
        OwnWindow hidden(x.display, false);
        ASSERT_TRUE(hidden.display);
        EXPECT_FALSE(TavikDesktop::windowPrograms().count(self));
    }
    OwnWindow shown(x.display, true);
    ASSERT_TRUE(shown.display);
    EXPECT_TRUE(TavikDesktop::windowPrograms().count(self));
    ::setenv("DISPLAY", ":65000", 1);
    EXPECT_TRUE(TavikDesktop::windowPrograms().empty()); // no display, no windows
}

} // namespace
