#pragma once

// The X display the Qt application is connected to; null without one (another platform plugin).

#include <QGuiApplication>

namespace TavikDesktop {

inline Display* applicationX11Display() {
    auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    return x11 ? x11->display() : nullptr;
}

} // namespace TavikDesktop
