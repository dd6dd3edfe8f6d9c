#pragma once

#include <QGuiApplication>

namespace TavikDesktop {

// One Qt application per test process, on the offscreen platform.
inline void ensureGuiApplication() {
    if (qGuiApp) return;
    qputenv("QT_QPA_PLATFORM", "offscreen");
    static int argc = 1;
    static char name[] = "desktop-shell-test";
    static char* argv[] = {name, nullptr};
    new QGuiApplication(argc, argv);
}

} // namespace TavikDesktop
