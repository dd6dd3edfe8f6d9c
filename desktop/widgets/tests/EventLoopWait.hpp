#pragma once

// Waiting in the widgets' tests: the main loop's queued work, the X server's answers and Qt's events
// run until a stated condition holds, within a deadline.

#include <QApplication>
#include <QTest>
#include <QWindow>

#include <functional>

#include "clock/MainThread.h"
#include "settings/SettingsWindow.hpp"

namespace TavikDesktop::support {

// How long a window may take to be exposed, framed or laid out: a window manager's round trip on a
// loaded machine takes far longer than on an idle one.
constexpr int waitTimeout = 30'000;

// Runs what is queued once: the main loop's work, the X server's answers and Qt's events (the
// layouts and deletions they ask for among them).
inline void runQueued(tavik::platform::ManualMainLoop& main) {
    main.runUntilIdle();
    QGuiApplication::sync();
    QApplication::processEvents();
    QCoreApplication::sendPostedEvents();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

// Runs what is queued until `condition` holds with nothing left on the main loop; false once
// `waitTimeout` has passed without it.
inline bool waitFor(tavik::platform::ManualMainLoop& main, const std::function<bool()>& condition) {
    return QTest::qWaitFor(
        [&] {
            runQueued(main);
            return main.pending() == 0 && condition();
        },
        waitTimeout);
}

// Runs what is queued until nothing is left on the main loop.
inline bool drain(tavik::platform::ManualMainLoop& main) {
    return waitFor(main, [] { return true; });
}

inline bool exposed(const QWidget& window) {
    return window.isVisible() && window.windowHandle() && window.windowHandle()->isExposed();
}

// A window manager has put its title bar and borders around the window.
inline bool framed(const QWidget& window) { return window.frameGeometry() != window.geometry(); }

// The settings window shows its page at the page's height: measured, no page change or resize under
// way, the content visible.
inline bool laidOut(const SettingsWindow& window) {
    return exposed(window) && window.sizer()->hasMeasuredContent() && !window.sizer()->resizingTarget() &&
           !window.navigation().isTransitioning() && !window.contentHidden();
}

// Shows `page` in `window` as its toolbar does and waits until it is laid out.
inline bool showPage(tavik::platform::ManualMainLoop& main, SettingsWindow& window, SettingsPage page) {
    window.pageAction(page)->trigger();
    return waitFor(main, [&] { return window.navigation().page() == page && laidOut(window); });
}

} // namespace TavikDesktop::support
