// The program's own X server, 1280 × 720, before the Qt application connects to it.

#include <gtest/gtest.h>

#include <QApplication>

#include <cstdlib>
#include <iostream>

#include "ScreenTestSupport.hpp"
#include "XvfbServer.hpp"
#include "test_support/QtApplication.hpp"

// Starts a display server, points Qt at it and runs the tests; the server object is a local of
// main, so it outlives the Qt application.
int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    // Listing tests needs no display, so it works without Xvfb.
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
    // Qt reads both variables as the application starts, so they are set first; the 1 overwrites
    // inherited values.
    setenv("DISPLAY", x.display.c_str(), 1);
    setenv("QT_QPA_PLATFORM", "xcb", 1);
    tavik::test_support::ensureQtApplication();
    const int result = RUN_ALL_TESTS();
    // Deleted while x is still in scope, so Qt disconnects before the server object is destroyed.
    delete qApp;
    return result;
}
