/*
 * Builds the status menu and the shortcut feedback panel from what the companion set holds. The
 * maker collects the set's actions, updater, model and catalogue into one tray menu controller,
 * which is then shown either by a tray item or, without a tray, by a status window. refresh()
 * updates the controller first and then passes its status to whichever view exists and to the
 * failure notices. The updater must be in the set before the maker runs, as it is looked up only
 * then.
 */
#include "companions/TrayCompanions.hpp"

#include <QApplication>
#include <QMenu>
#include <QSystemTrayIcon>

#include "catalogue/DesktopApplications.hpp"
#include "Audio/AudioDevices.hpp"
#include "model/DesktopModel.hpp"
#include "system/EveryWorkspace.hpp"
#include "tray/TrayMenuRowWidget.hpp"

namespace TavikDesktop {

// The tray is asked for once, here; the choice between item and window is not made again for this
// object.
std::shared_ptr<StatusMenuCompanion> TrayStatusMenu::make(DesktopCompanionSet& set) {
    return maker(QSystemTrayIcon::isSystemTrayAvailable())(set);
}

std::function<std::shared_ptr<StatusMenuCompanion>(DesktopCompanionSet&)> TrayStatusMenu::maker(bool trayShown,
                                                                                            FailureNotices::Outputs notices) {
    return [trayShown, notices](DesktopCompanionSet& set) -> std::shared_ptr<StatusMenuCompanion> {
        if (!set.model()) return nullptr;
        const auto& desktop = set.actions();
        // The fields are filled by position, so their order must match the struct. The last two,
        // for update checks, stay null unless there is an updater.
        TrayMenuController::Actions actions{desktop.openSettings, desktop.chooseApplication, desktop.resetPosition, desktop.quit,
                                            nullptr, nullptr};
        if (auto updater = set.updater()) {
            std::weak_ptr<UpdaterCompanion> weak = updater;
            actions.checkForUpdates = [weak] {
                if (auto held = weak.lock()) held->checkForUpdates();
            };
            actions.canCheckForUpdates = [weak] {
                auto held = weak.lock();
                // If the updater has gone, the answer is false.
                return held && held->canCheckForUpdates();
            };
        }
        TrayMenuController::Environment environment;
        environment.main = set.main();
        environment.inputDevices = TrayMenuController::systemInputDevices();
        environment.background = TavikServices::audioPortCallExecutor(); // reads wait on the sound server
        environment.font = trayFont(QApplication::font("QMenu"));
        auto controller = TrayMenuController::make(set.model(), set.applications(), std::move(actions), set.shortcuts(),
                                                   std::move(environment));
        return std::make_shared<TrayStatusMenu>(std::move(controller), trayShown, notices);
    };
}

// Exactly one of `item_` and `window_` is made, and it takes over the controller. The other
// methods test both pointers for this reason.
TrayStatusMenu::TrayStatusMenu(std::shared_ptr<TrayMenuController> controller, bool trayShown, FailureNotices::Outputs notices)
    : notices_(std::move(notices)) {
    if (trayShown) {
        item_ = std::make_unique<TrayStatusItem>(std::move(controller));
    } else {
        window_ = std::make_unique<TrayStatusWindow>(std::move(controller));
        window_->present();
    }
}

void TrayStatusMenu::refresh() {
    const auto& controller = view().controller();
    controller->refresh();
    const TrayStatus status = controller->status();
    const auto issue = controller->shownIssue();
    // The tooltip is passed on as a problem only while there is an issue; otherwise the view gets
    // nothing to show, which replaces an earlier sentence.
    const auto sentence = issue ? status.toolTip : std::nullopt;
    if (item_) item_->showIssue(sentence);
    if (window_) window_->showIssue(sentence);
    // Standard error reads English whatever the interface language.
    const TrayStatus english = issue ? controller->status(DesktopLocalization::english()) : TrayStatus{};
    notices_.show(issue, controller->model()->notice(), status.statusTitle, status.toolTip.value_or(""),
                  english.statusTitle + ": " + english.toolTip.value_or(""));
}

// Only takes the view off the screen. Both objects stay, so a later refresh() still finds its
// controller.
void TrayStatusMenu::removeStatusItem() {
    if (item_) item_->remove();
    if (window_) window_->hide();
}

void TrayStatusMenu::showWindow() {
    if (window_) window_->present();
}

// The reduce-motion rule is passed as a function, not as its current answer. Without a model there
// is no feedback to follow and the slot stays empty.
std::shared_ptr<FeedbackPanelCompanion> FeedbackPanel::make(DesktopCompanionSet& set) {
    if (!set.model()) return nullptr;
    return std::make_shared<FeedbackPanel>(
        ShortcutFeedbackWindow::make(set.model()->shortcutFeedback(), set.reduceMotion(), &showOnEveryWorkspace));
}

} // namespace TavikDesktop
