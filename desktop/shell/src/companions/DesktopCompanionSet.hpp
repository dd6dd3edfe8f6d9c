#pragma once

// The desktop's optional companions: the update controller, the shortcut listener, the shortcut
// feedback panel, the status item with its tray menu and the settings window (with the application
// picker). It creates them at start-up and takes them down at shut-down in the desktop's order;
// each one exists only once its piece is connected in `standardPieces()` (DesktopCompanionSet.cpp),
// so the desktop runs without any of them. Main thread only.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "companions/DesktopCompanions.hpp"
#include "shortcuts/DesktopShortcuts.hpp"
#include "clock/MainThread.h"
#include "settings/SettingsStore.h"

class QWidget;

namespace TavikDesktop {

class DesktopApplications;
class DesktopModel;

// What the desktop asks of each piece.

// The update controller; the status menu and the settings window offer its check.
class UpdaterCompanion {
public:
    virtual ~UpdaterCompanion() = default;
    virtual void checkForUpdates() = 0;
    // False while a check runs: the menu item and the settings button are then disabled.
    virtual bool canCheckForUpdates() const { return true; }
    // The settings rows of updates (automatic checks, a check by hand), or none.
    virtual QWidget* makeSettingsRows(const DesktopLocalization& localization) {
        (void)localization;
        return nullptr;
    }
};

// The panel that shows what a global shortcut did.
class FeedbackPanelCompanion {
public:
    virtual ~FeedbackPanelCompanion() = default;
    // Before a shortcut's action runs: the panel will appear on the screen under the pointer.
    virtual void capturePointerScreen() = 0;
};

// The status item and its tray menu.
class StatusMenuCompanion {
public:
    virtual ~StatusMenuCompanion() = default;
    // Brings the menu, its titles and the status icon up to date with the model and the shortcuts.
    virtual void refresh() = 0;
    // Shut-down: takes the item off the tray (or hides the status window); the menu object stays.
    virtual void removeStatusItem() = 0;
    // The application was opened again: the status window, where there is one, comes forward.
    virtual void showWindow() {}
};

// The settings window and the window for choosing the captured application.
class SettingsCompanion {
public:
    virtual ~SettingsCompanion() = default;
    // Creates the window on first use (again after it closed) and brings it to the front.
    virtual void open() = 0;
    // Raises an open, visible, not minimised window unless another window of ours has the focus.
    virtual void bringForward() = 0;
    virtual void showApplicationPicker() = 0;
    // The interface language changed: re-title the open windows.
    virtual void retitle(const DesktopLocalization& localization) = 0;
    // The model or the shortcut bindings changed: an open window shows the new values.
    virtual void refresh() {}
};

class DesktopCompanionSet final : public DesktopCompanions, public std::enable_shared_from_this<DesktopCompanionSet> {
public:
    // How each piece is made; an empty maker leaves its slot empty. Each gets the set, which gives
    // the model, the shortcuts, the update controller and the desktop's actions.
    struct Pieces {
        std::function<std::shared_ptr<UpdaterCompanion>(DesktopCompanionSet&)> updater;
        std::function<std::shared_ptr<FeedbackPanelCompanion>(DesktopCompanionSet&)> feedbackPanel;
        std::function<std::shared_ptr<StatusMenuCompanion>(DesktopCompanionSet&)> statusMenu;
        std::function<std::shared_ptr<SettingsCompanion>(DesktopCompanionSet&)> settings;
        // The system-wide hot keys the shortcut listener registers.
        std::function<std::shared_ptr<ShortcutFacility>()> shortcutFacility;
        // The desktop's reduce-motion rule, asked at each animation; none: motion is never reduced.
        std::function<bool()> reduceMotion;
        // The application catalogue; none: the running programs and installed applications of this machine.
        std::shared_ptr<DesktopApplications> applications;
    };
    // The pieces the library ships with; `store` keeps the shortcut bindings and update settings.
    static Pieces standardPieces(std::shared_ptr<tavik::platform::SettingsStore> store);

    // `model` may be null in tests of the order alone.
    static std::shared_ptr<DesktopCompanionSet> make(std::shared_ptr<DesktopModel> model,
                                                     std::shared_ptr<tavik::platform::MainExecutor> main, Pieces pieces);

    void startUp(const Actions& actions, const DesktopLocalization& localization, bool benchmark) override;
    void refresh(const DesktopLocalization& localization, bool localizationChanged) override;
    void openSettings() override;
    void activateSettings() override;
    void stopShortcuts() override;
    void removeStatusItem() override;

    // The choice made in the application picker: captures that application's audio from now on.
    // Nothing before start-up.
    void chooseApplication(const std::string& application);

    const std::shared_ptr<DesktopModel>& model() const { return model_; }
    const std::shared_ptr<tavik::platform::MainExecutor>& main() const { return main_; }
    const Actions& actions() const { return actions_; }
    const DesktopLocalization& localization() const { return localization_; }
    bool benchmark() const { return benchmark_; }
    // The one reduce-motion rule of the panel and the settings window.
    std::function<bool()> reduceMotion() const {
        return pieces_.reduceMotion ? pieces_.reduceMotion : [] { return false; };
    }
    // None until a hot-key facility is connected.
    const std::shared_ptr<DesktopShortcuts>& shortcuts() const { return shortcuts_; }
    // The one application catalogue of the status menu and the application picker, made on first use.
    const std::shared_ptr<DesktopApplications>& applications();
    const std::shared_ptr<UpdaterCompanion>& updater() const { return updater_; }
    const std::shared_ptr<FeedbackPanelCompanion>& feedbackPanel() const { return feedbackPanel_; }
    const std::shared_ptr<StatusMenuCompanion>& statusMenu() const { return statusMenu_; }
    const std::shared_ptr<SettingsCompanion>& settings() const { return settings_; }

private:
    DesktopCompanionSet(std::shared_ptr<DesktopModel> model, std::shared_ptr<tavik::platform::MainExecutor> main,
                        Pieces pieces);
    SettingsCompanion* ensureSettings();

    std::shared_ptr<DesktopModel> model_;
    std::shared_ptr<tavik::platform::MainExecutor> main_;
    Pieces pieces_;
    Actions actions_;
    DesktopLocalization localization_;
    bool benchmark_ = false;
    bool started_ = false;
    std::shared_ptr<DesktopShortcuts> shortcuts_;
    std::shared_ptr<DesktopApplications> applications_;
    tavik::platform::Observation applicationsObserved_;
    bool applicationsChanged_ = false; // a status-menu refresh for it is posted
    std::shared_ptr<UpdaterCompanion> updater_;
    std::shared_ptr<FeedbackPanelCompanion> feedbackPanel_;
    std::shared_ptr<StatusMenuCompanion> statusMenu_;
    std::shared_ptr<SettingsCompanion> settings_;
};

} // namespace TavikDesktop
