/*
 * Opens, raises and closes the settings window and the application picker on behalf of the
 * companion set. open() gathers the model, shortcuts, actions and page sources into one setup,
 * builds the window from it, and later calls reuse that window until it closes. Closing leads
 * through didClose to closed(), which ends the model's draft and any audio-access check and notes
 * the page for the next open(). The picker has its own lifetime and hands the chosen id back to
 * the set. Both windows delete themselves on closing, so they are held through QPointer, which
 * turns null when they go.
 */
#include "companions/SettingsHost.hpp"

#include <QApplication>

#include "settings/ApplicationPickerWindow.hpp"
#include "settings/CaptionPreviewLink.hpp"
#include "settings/CaptionsPageWidget.hpp"
#include "model/DesktopModel.hpp"
#include "settings/SettingsPages.hpp"
#include "tray/TrayMenuController.hpp"
#include "autostart/LoginItem.h"
#include "system/WindowPrograms.hpp"

namespace TavikDesktop {

SettingsHost::Services SettingsHost::systemServices() {
    Services services;
    services.makeLoginItem = [] {
        std::map<std::string, std::string> environment;
        // An unset variable is left out of the map, because making a std::string from a null
        // pointer is undefined.
        for (const char* name : {"XDG_CONFIG_HOME", "HOME"})
            if (const char* value = std::getenv(name)) environment[name] = value;
        std::string program;
        // If the executable can't be determined, `program` stays empty and the controller is still
        // made, so the failure does not stop the settings window from opening.
        try {
            program = tavik::platform::AutostartLoginItem::runningExecutable();
        } catch (const std::exception&) {
        }
        auto service = std::make_shared<tavik::platform::AutostartLoginItem>(
            tavik::platform::AutostartLoginItem::standardDirectory(environment), "tavik", "Tavik", program);
        return std::make_shared<LoginItemController>(std::move(service));
    };
    const DesktopApplications::Sources applications = DesktopApplications::systemSources(windowPrograms);
    services.sources.running = applications.running;
    services.sources.own = applications.own;
    services.sources.inputDevices = TrayMenuController::systemInputDevices();
    return services;
}

// The set must already be owned by a shared_ptr, otherwise weak_from_this() is empty and open()
// would return at once. The constructor is private, so std::make_shared can't be used here.
std::shared_ptr<SettingsHost> SettingsHost::make(DesktopCompanionSet& set, Services services) {
    return std::shared_ptr<SettingsHost>(new SettingsHost(set.weak_from_this(), std::move(services)));
}

// The hook is cleared before close() so that closing does not call back into a host that is being
// destroyed.
SettingsHost::~SettingsHost() {
    if (window_) {
        window_->didClose = nullptr;
        window_->close();
    }
    if (picker_) picker_->close();
}

void SettingsHost::open() {
    auto set = set_.lock();
    if (!set || !set->model() || set->model()->quitting()) return; // never while shutting down
    if (!window_) {
        std::weak_ptr<DesktopCompanionSet> weak = set_;
        SettingsWindow::Setup setup{set->main(), set->model(), set->shortcuts(), services_.makeLoginItem};
        // The set owns this host, and the host closes the window in its destructor. A strong
        // pointer in these callbacks would keep the set alive while the window is open, so that
        // the destructor would not be reached. Each action is also looked up when it is used, and
        // an empty one is skipped.
        setup.resetPosition = [weak] {
            if (auto owner = weak.lock(); owner && owner->actions().resetPosition) owner->actions().resetPosition();
        };
        setup.chooseApplication = [weak] {
            if (auto owner = weak.lock(); owner && owner->actions().chooseApplication) owner->actions().chooseApplication();
        };
        setup.menuKeys.quit = [weak] {
            if (auto owner = weak.lock(); owner && owner->actions().quit) owner->actions().quit();
        };
        setup.menuKeys.openSettings = [weak] {
            if (auto owner = weak.lock(); owner && owner->actions().openSettings) owner->actions().openSettings();
        };
        setup.reduceMotion = set->reduceMotion();
        setup.sources = services_.sources;
        setup.page = lastPage_;
        GeneralPageOptions general;
        // Without an updater the hook stays empty. With one, the updater is looked up again when
        // the rows are made, and null is returned if it has gone.
        if (set->updater())
            general.updateSettings = [weak](const DesktopLocalization& localization) -> QWidget* {
                auto owner = weak.lock();
                return owner && owner->updater() ? owner->updater()->makeSettingsRows(localization) : nullptr;
            };
        setup.pages = standardSettingsPages(general);
        window_ = new SettingsWindow(std::move(setup));
        window_->setAttribute(Qt::WA_DeleteOnClose);
        window_->didClose = [weak = weak_from_this()] {
            if (auto host = weak.lock()) host->closed();
        };
        window_->placeOnScreen();
    }
    // show() alone leaves a minimised window minimised; showNormal() restores it.
    if (window_->isMinimized()) window_->showNormal();
    else window_->show();
    window_->raise();
    window_->activateWindow();
    // The current preview area may belong to another window, so it is placed only if it sits in
    // this one, and only after the window is shown.
    if (CaptionPreviewArea* area = CaptionPreviewArea::current(); area && area->window() == window_) area->place();
}

// Runs while the window is closing. The page must be read before the pointer is cleared. Clearing
// it here, ahead of Qt's deferred deletion, means an open() in between builds a new window instead
// of showing the one about to be deleted. If the set is gone, only the model's part is skipped.
void SettingsHost::closed() {
    if (auto set = set_.lock(); set && set->model()) {
        DesktopModel& model = *set->model();
        if (model.access()->isChecking() || model.checkingAudioAccess) model.cancelAudioAccessCheck();
        model.closeSettingsDraft();
    }
    if (QWindow* preview = previewWindow()) preview->hide();
    if (window_) lastPage_ = window_->navigation().page();
    window_ = nullptr; // deleted once closed
}

void SettingsHost::bringForward() {
    if (!window_ || !window_->isVisible() || window_->isMinimized()) return;
    // Another window of ours that has the focus keeps it; the caption windows never take it.
    QWidget* active = QApplication::activeWindow();
    // With no active window, for example while another program has the focus, the settings window
    // is raised.
    if (active && active != window_ && !(active->windowFlags() & Qt::WindowDoesNotAcceptFocus)) return;
    window_->raise();
    window_->activateWindow();
}

// The pointer is held as a plain QWidget and cast back here; the result is null when no picker is
// open.
ApplicationPickerWindow* SettingsHost::picker() const { return qobject_cast<ApplicationPickerWindow*>(picker_.data()); }

void SettingsHost::showApplicationPicker() {
    auto set = set_.lock();
    if (!set || !set->model()) return;
    if (!picker_) {
        const AppPreferences& preferences = set->model()->preferences();
        std::optional<std::string> current = preferences.configuration.applicationExecutable;
        // With no application in the configuration, the preselection comes from the remembered
        // settings, or from settings derived from the configuration when none are remembered. It
        // may still end up empty.
        if (!current)
            current = preferences.remembered ? preferences.remembered->applicationExecutable
                                             : RememberedSettings::from(preferences.configuration).applicationExecutable;
        std::weak_ptr<DesktopCompanionSet> weak = set_;
        auto applications = services_.applications ? services_.applications : set->applications();
        auto* window = new ApplicationPickerWindow(set->model(), applications, current,
                                                   [weak](const ApplicationChoice& choice) {
                                                       if (auto owner = weak.lock()) owner->chooseApplication(choice.id);
                                                   },
                                                   set->main());
        window->setAttribute(Qt::WA_DeleteOnClose);
        // The picker can be opened without the settings window, and `window_` is then null.
        window->placeOver(window_);
        picker_ = window;
    }
    picker_->show();
    picker_->raise();
    picker_->activateWindow();
}

void SettingsHost::retitle(const DesktopLocalization& localization) {
    if (window_) window_->retitle(localization);
    if (auto* window = picker()) window->refresh();
}

// Updates the settings window only; an open picker is refreshed by retitle().
void SettingsHost::refresh() {
    if (window_) window_->view().modelDidChange();
}

} // namespace TavikDesktop
