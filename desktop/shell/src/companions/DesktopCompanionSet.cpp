#include "companions/DesktopCompanionSet.hpp"

#include "updates/AboutPane.hpp"
#include "catalogue/DesktopApplications.hpp"
#include "model/DesktopModel.hpp"
#include "companions/SettingsHost.hpp"
#include "companions/TrayCompanions.hpp"
#include "companions/UpdateController.hpp"
#include "common/ReduceMotion.hpp"
#include "system/WindowPrograms.hpp"
#include "system/X11ShortcutFacility.hpp"

namespace TavikDesktop {

DesktopCompanionSet::Pieces DesktopCompanionSet::standardPieces(std::shared_ptr<tavik::platform::SettingsStore> store) {
    Pieces pieces;
    // Update controller: none unless this is a release build that may update itself (then no
    // "updates.check" item exists anywhere).
    pieces.updater = [store](DesktopCompanionSet& set) -> std::shared_ptr<UpdaterCompanion> {
        return UpdateController::make(DesktopBuildInfo::compiledInformation(), UpdateController::standardEnvironment(set.main(), store),
                                      [weak = set.weak_from_this()] {
                                          auto owner = weak.lock();
                                          return owner ? owner->localization() : systemLocalization();
                                      });
    };
    pieces.feedbackPanel = FeedbackPanel::make;
    pieces.statusMenu = TrayStatusMenu::make;
    // Settings window and application picker.
    pieces.settings = [](DesktopCompanionSet& set) -> std::shared_ptr<SettingsCompanion> {
        return SettingsHost::make(set, SettingsHost::systemServices());
    };
    // Global shortcuts: the X11 hot-key facility, when an X display can be opened. Without one
    // there is no shortcut manager.
    pieces.shortcutFacility = [store]() -> std::shared_ptr<ShortcutFacility> { return X11ShortcutFacility::open(store); };
    pieces.reduceMotion = reduceMotionRule(MotionSettings::system());
    return pieces;
}

std::shared_ptr<DesktopCompanionSet> DesktopCompanionSet::make(std::shared_ptr<DesktopModel> model,
                                                               std::shared_ptr<tavik::platform::MainExecutor> main,
                                                               Pieces pieces) {
    return std::shared_ptr<DesktopCompanionSet>(new DesktopCompanionSet(std::move(model), std::move(main), std::move(pieces)));
}

DesktopCompanionSet::DesktopCompanionSet(std::shared_ptr<DesktopModel> model, std::shared_ptr<tavik::platform::MainExecutor> main,
                                         Pieces pieces)
    : model_(std::move(model)), main_(std::move(main)), pieces_(std::move(pieces)) {
    // The shortcut manager lives as long as the desktop; the listener runs from start-up to shut-down.
    if (pieces_.shortcutFacility)
        if (auto facility = pieces_.shortcutFacility()) shortcuts_ = DesktopShortcuts::make("tavik", std::move(facility), main_);
}

void DesktopCompanionSet::startUp(const Actions& actions, const DesktopLocalization& localization, bool benchmark) {
    actions_ = actions;
    localization_ = localization;
    benchmark_ = benchmark;
    started_ = true;
    std::weak_ptr<DesktopCompanionSet> weak = weak_from_this();
    // The application picker belongs with the settings window.
    actions_.chooseApplication = [weak] {
        auto set = weak.lock();
        if (!set) return;
        if (auto* settings = set->ensureSettings()) settings->showApplicationPicker();
    };
    // The "started" feedback names the captured application as the menus list it.
    if (model_) {
        model_->applicationName = [weak](const std::string& application) -> std::optional<std::string> {
            auto set = weak.lock();
            if (!set) return std::nullopt;
            return set->applications()->choice(application).name;
        };
    }
    // A benchmark runs without updates and without global shortcuts.
    if (!benchmark && pieces_.updater) updater_ = pieces_.updater(*this);
    if (pieces_.feedbackPanel) feedbackPanel_ = pieces_.feedbackPanel(*this);
    if (shortcuts_) {
        shortcuts_->localization = localization;
        shortcuts_->didChange = [weak] {
            auto set = weak.lock();
            if (set && set->statusMenu_) set->statusMenu_->refresh();
            if (set && set->settings_) set->settings_->refresh();
        };
        if (!benchmark) {
            shortcuts_->start([weak](ShortcutAction action) {
                auto set = weak.lock();
                if (!set) return;
                if (set->feedbackPanel_) set->feedbackPanel_->capturePointerScreen();
                if (set->model_) set->model_->performShortcut(action);
            });
        }
    }
    if (pieces_.statusMenu) statusMenu_ = pieces_.statusMenu(*this);
}

void DesktopCompanionSet::refresh(const DesktopLocalization& localization, bool localizationChanged) {
    localization_ = localization;
    if (statusMenu_) statusMenu_->refresh();
    if (settings_) settings_->refresh();
    if (!localizationChanged) return;
    if (shortcuts_) shortcuts_->localization = localization;
    if (settings_) settings_->retitle(localization);
}

const std::shared_ptr<DesktopApplications>& DesktopCompanionSet::applications() {
    if (applications_) return applications_;
    applications_ = pieces_.applications ? pieces_.applications
                                         : DesktopApplications::make(DesktopApplications::systemSources(windowPrograms));
    // The lists follow every program that starts or ends; the status menu once the change is in.
    applications_->follow(main_);
    std::weak_ptr<DesktopCompanionSet> weak = weak_from_this();
    applicationsObserved_ = applications_->observe([weak] {
        auto set = weak.lock();
        if (!set || set->applicationsChanged_) return;
        set->applicationsChanged_ = true;
        set->main_->post([weak] {
            auto set = weak.lock();
            if (!set) return;
            set->applicationsChanged_ = false;
            if (set->statusMenu_) set->statusMenu_->refresh();
        });
    });
    return applications_;
}

SettingsCompanion* DesktopCompanionSet::ensureSettings() {
    if (!settings_ && pieces_.settings) settings_ = pieces_.settings(*this);
    return settings_.get();
}

void DesktopCompanionSet::openSettings() {
    // Without a tray the status window is the one place that starts captions: it comes back too.
    if (statusMenu_) statusMenu_->showWindow();
    if (auto* settings = ensureSettings()) settings->open();
}

void DesktopCompanionSet::activateSettings() {
    if (settings_) settings_->bringForward();
}

void DesktopCompanionSet::stopShortcuts() {
    if (shortcuts_) shortcuts_->stop();
}

void DesktopCompanionSet::removeStatusItem() {
    if (statusMenu_) statusMenu_->removeStatusItem();
}

void DesktopCompanionSet::chooseApplication(const std::string& application) {
    // Start-up created the menus that offer the picker; before it a choice has nowhere to come from.
    if (!started_ || !model_) return;
    model_->leaveTestFile();
    AppPreferences preferences = model_->preferences();
    preferences.configuration.source = TavikServices::CaptureSourceKind::system;
    preferences.configuration.applicationExecutable = application;
    preferences.configuration.microphoneDeviceID.reset();
    model_->applyPreferences(std::move(preferences));
}

} // namespace TavikDesktop
