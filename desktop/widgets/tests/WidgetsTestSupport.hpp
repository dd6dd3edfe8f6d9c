#pragma once

#include <QApplication>

namespace TavikDesktop {

// One widgets application per test process, on the offscreen platform unless a test run asks for
// a real display (QT_QPA_PLATFORM=xcb under Xvfb).
inline void ensureWidgetsApplication() {
    if (qApp) return;
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    static int argc = 1;
    static char name[] = "desktop-widgets-test";
    static char* argv[] = {name, nullptr};
    new QApplication(argc, argv);
}

} // namespace TavikDesktop
