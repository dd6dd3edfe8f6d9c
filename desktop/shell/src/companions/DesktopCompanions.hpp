#pragma once

// Where the status menu, the shortcut listener, the shortcut feedback panel, the update controller
// and the settings window join the desktop. Each hook does nothing by default, so the desktop runs
// without them. The library installs DesktopCompanionSet (connect a piece there, in
// `standardPieces()`); tests install their own with Desktop::setCompanions before the first
// bootstrap. Main thread only.

#include <functional>

#include "localization/Localization.hpp"

namespace TavikDesktop {

class DesktopCompanions {
public:
    struct Actions {
        std::function<void()> openSettings;
        std::function<void()> chooseApplication;
        std::function<void()> resetPosition;
        std::function<void()> quit;
    };

    virtual ~DesktopCompanions() = default;

    // Start-up: create the update controller (not while a benchmark runs), the feedback panel, the
    // status item with the tray menu and the main menu; start the shortcut listener unless a
    // benchmark runs.
    virtual void startUp(const Actions& actions, const DesktopLocalization& localization, bool benchmark) {
        (void)actions, (void)localization, (void)benchmark;
    }
    // Every refresh: the tray menu; `localizationChanged` asks to re-title menus and windows.
    virtual void refresh(const DesktopLocalization& localization, bool localizationChanged) {
        (void)localization, (void)localizationChanged;
    }
    // Opens the settings window or brings it to the front.
    virtual void openSettings() {}
    // Brings an open settings window forward when the application becomes active.
    virtual void activateSettings() {}
    // The first step of shut-down: stop the shortcut listener.
    virtual void stopShortcuts() {}
    // Shut-down after the session ended: remove the status item.
    virtual void removeStatusItem() {}
};

} // namespace TavikDesktop
