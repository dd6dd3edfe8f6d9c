#pragma once

// What links the settings window's caption preview with the desktop, so that neither needs the
// other: the preview window the application attached (held weakly), the hook the preview anchor
// calls when it must show the preview and no preview window is attached yet (installed by the
// desktop at start-up), and the hook the desktop calls once a preview window is attached, so that
// a current anchor places it (installed by the anchor while it exists). Main thread only.

#include <QPointer>
#include <QWindow>
#include <functional>

namespace TavikDesktop {

inline QPointer<QWindow>& previewWindow() {
    static QPointer<QWindow> window;
    return window;
}

inline std::function<void()>& previewRequestHook() {
    static std::function<void()> hook;
    return hook;
}

inline std::function<void()>& previewPlacementHook() {
    static std::function<void()> hook;
    return hook;
}

} // namespace TavikDesktop
