#include "companions/TrayCompanions.hpp"

#include <QApplication>
#include <QMenu>

#include "catalogue/ApplicationCatalogue.hpp"
#include "Audio/AudioDevices.hpp"
#include "model/DesktopModel.hpp"
#include "tray/TrayMenuRowWidget.hpp"

namespace TavikDesktop {

std::shared_ptr<StatusMenuCompanion> TrayStatusMenu::make(DesktopCompanionSet& set) {
    if (!set.model()) return nullptr;
    const auto& desktop = set.actions();
    TrayMenuController::Actions actions{desktop.openSettings, desktop.chooseApplication, desktop.resetPosition, desktop.quit,
                                        nullptr, nullptr};
    if (auto updater = set.updater()) {
        std::weak_ptr<UpdaterCompanion> weak = updater;
        actions.checkForUpdates = [weak] {
            if (auto held = weak.lock()) held->checkForUpdates();
        };
        actions.canCheckForUpdates = [weak] {
            auto held = weak.lock();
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
    return std::make_shared<TrayStatusMenu>(std::move(controller));
}

void TrayStatusMenu::refresh() {
    const auto& controller = item_.view().controller();
    controller->refresh();
    const TrayStatus status = controller->status();
    notices_.show(controller->shownIssue(), status.statusTitle, status.toolTip.value_or(""));
}

std::shared_ptr<FeedbackPanelCompanion> FeedbackPanel::make(DesktopCompanionSet& set) {
    if (!set.model()) return nullptr;
    return std::make_shared<FeedbackPanel>(ShortcutFeedbackWindow::make(set.model()->shortcutFeedback(), set.reduceMotion()));
}

} // namespace TavikDesktop
