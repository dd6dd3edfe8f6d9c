#pragma once

// The application menu's two keys for a window of ours: Ctrl+Q quits, Ctrl+, opens the settings.
// Linux gives the process no menu bar of its own that would carry them, so each window that can
// have the keyboard installs them itself. Main thread only.

#include <functional>

class QWidget;

namespace TavikDesktop {

struct MenuKeyActions {
    std::function<void()> quit;
    std::function<void()> openSettings;
};

// The keys act while `window` (or a widget in it) has the keyboard; an empty action leaves its key
// unbound. The shortcuts are children of `window` and go with it.
void installMenuKeys(QWidget& window, MenuKeyActions actions);

} // namespace TavikDesktop
