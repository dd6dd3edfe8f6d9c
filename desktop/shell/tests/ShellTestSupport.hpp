#pragma once

#include <QApplication>

namespace TavikDesktop {

// One widgets application per test process (the desktop's companions are widgets), on the
// offscreen platform unless the run asks for a real display.
inline void ensureGuiApplication() {
    if (qGuiApp) return;
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    static int argc = 1;
    static char name[] = "desktop-shell-test";
    static char* argv[] = {name, nullptr};
    new QApplication(argc, argv);
}

} // namespace TavikDesktop
