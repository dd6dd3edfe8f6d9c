// The program's own X server, 1280 × 720, before the Qt application connects to it; and what the
// screen tests ask of it.

#include <gtest/gtest.h>

#include <QApplication>
#include <QTest>

#include <cstdlib>
#include <iostream>

#include "ScreenTestSupport.hpp"
#include "XvfbServer.hpp"
#include "test_support/QtApplication.hpp"

#include <X11/Xlib.h>

bool TavikDesktop::screen::waitForWindowManager() {
    Display* display = XOpenDisplay(nullptr);
    if (!display) return false;
    // A window of the test's own: the manager has taken it once it set the window's WM_STATE. Mapped
    // again while it has not, as a request the manager missed while it started is not made again.
    const Window probe = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 1, 1, 0, 0, 0);
    const Atom state = XInternAtom(display, "WM_STATE", False);
    const bool taken = QTest::qWaitFor(
        [&] {
            Atom type = None;
            int format = 0;
            unsigned long count = 0, after = 0;
            unsigned char* data = nullptr;
            const bool managed = XGetWindowProperty(display, probe, state, 0, 0, False, AnyPropertyType, &type, &format,
                                                    &count, &after, &data) == Success &&
                                 type != None;
            if (data) XFree(data);
            if (!managed) {
                XUnmapWindow(display, probe);
                XMapWindow(display, probe);
                XSync(display, False);
            }
            return managed;
        },
        support::waitTimeout);
    XDestroyWindow(display, probe);
    XCloseDisplay(display);
    return taken;
}

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    if (GTEST_FLAG_GET(list_tests)) return RUN_ALL_TESTS();
    if (!TavikDesktop::testing::XvfbServer::available()) {
        std::cerr << "Xvfb is needed\n";
        return 1;
    }
    using namespace TavikDesktop::screen;
    TavikDesktop::testing::XvfbServer x(std::to_string(screenWidth) + "x" + std::to_string(screenHeight) + "x24");
    if (x.display.empty()) {
        std::cerr << x.failure() << "\n";
        return 1;
    }
    setenv("DISPLAY", x.display.c_str(), 1);
    setenv("QT_QPA_PLATFORM", "xcb", 1);
    tavik::test_support::ensureQtApplication();
    const int result = RUN_ALL_TESTS();
    delete qApp;
    return result;
}
