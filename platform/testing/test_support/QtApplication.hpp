#pragma once

// For test programs that link Qt Widgets.

#include <QApplication>

namespace tavik::test_support {

// One widgets application per test program (windows, widgets and Qt's font database need one), on
// the offscreen platform unless the run asks for a real display (QT_QPA_PLATFORM=xcb under Xvfb).
inline void ensureQtApplication() {
    if (qApp) return;
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    static int argc = 1;
    static char name[] = "tavik-tests";
    static char* argv[] = {name, nullptr};
    new QApplication(argc, argv);
}

} // namespace tavik::test_support
