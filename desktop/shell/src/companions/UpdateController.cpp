/*
 * Wires an updater to the box that reports its outcomes and ties its running time to the
 * controller. Construction goes through make, which attaches the outcome handler and then starts
 * the updater; destruction stops it. The environment is assembled separately and passed in, so a
 * caller can change parts of it before the updater is made.
 */
#include "companions/UpdateController.hpp"

#include <QDir>
#include <QStandardPaths>

#include "settings/AppUpdateSettings.hpp"

namespace TavikDesktop {

std::shared_ptr<UpdateController> UpdateController::make(const TavikServices::JSON& information,
                                                         AppUpdater::Environment environment,
                                                         std::function<DesktopLocalization()> localization) {
    auto updater = AppUpdater::make(information, std::move(environment));
    if (!updater) return nullptr;
    // Set before start, so that even the first check finds its handler. The language is asked for
    // at each shown outcome, not once here.
    updater->didFinishCheck = [localization = std::move(localization)](const AppUpdater::Outcome& outcome) {
        if (outcome.userInitiated || outcome.kind == AppUpdater::Outcome::Kind::downloaded)
            showUpdateOutcome(outcome, localization());
    };
    updater->start();
    return std::shared_ptr<UpdateController>(new UpdateController(std::move(updater)));
}

UpdateController::~UpdateController() {
    // The updater is shared through updater(), so another owner may outlive the controller;
    // stopping is therefore explicit.
    updater_->stop();
}

AppUpdater::Environment UpdateController::standardEnvironment(std::shared_ptr<tavik::platform::MainExecutor> main,
                                                              std::shared_ptr<tavik::platform::SettingsStore> store) {
    AppUpdater::Environment environment;
    environment.main = std::move(main);
    environment.store = std::move(store);
    environment.clock = tavik::platform::Clock::uptime();
    environment.transport = [](std::int64_t maximumBytes) {
        TavikServices::BoundedHTTPTransport::Options options;
        options.maximumBytes = maximumBytes;
        options.requestTimeout = std::chrono::seconds(30);
        // A minute, and a second more for every 128 KiB an archive may hold.
        options.resourceTimeout = std::chrono::seconds(60 + maximumBytes / (128 * 1024));
        return std::make_shared<TavikServices::BoundedHTTPTransport>(options);
    };
    QString downloads = QStandardPaths::writableLocation(QStandardPaths::DownloadLocation);
    // Qt returns an empty path when it can determine no such folder.
    if (downloads.isEmpty()) downloads = QDir::homePath();
    environment.downloadDirectory = downloads.toStdString();
    return environment;
}

QWidget* UpdateController::makeSettingsRows(const DesktopLocalization& localization) {
    return new AppUpdateSettings(updater_, localization);
}

} // namespace TavikDesktop
