#pragma once

// The desktop's update controller: the updater of a release build with its automatic checks, the
// check the menus and the settings window offer, and the box that tells the user how a check
// ended (an automatic check speaks up only when it downloaded an update). Main thread only.

#include <functional>
#include <memory>

#include "updates/AppUpdater.hpp"
#include "companions/DesktopCompanionSet.hpp"

namespace TavikDesktop {

class UpdateController final : public UpdaterCompanion {
public:
    // None when `information` does not let this build update itself (every development build).
    static std::shared_ptr<UpdateController> make(const TavikServices::JSON& information, AppUpdater::Environment environment,
                                                  std::function<DesktopLocalization()> localization);
    // Archives are saved in the user's download folder; requests go through the HTTP transport.
    static AppUpdater::Environment standardEnvironment(std::shared_ptr<tavik::platform::MainExecutor> main,
                                                       std::shared_ptr<tavik::platform::SettingsStore> store);
    ~UpdateController() override;

    void checkForUpdates() override { updater_->checkForUpdates(); }
    bool canCheckForUpdates() const override { return updater_->canCheckForUpdates(); }
    QWidget* makeSettingsRows(const DesktopLocalization& localization) override;

    const std::shared_ptr<AppUpdater>& updater() const { return updater_; }

private:
    explicit UpdateController(std::shared_ptr<AppUpdater> updater) : updater_(std::move(updater)) {}

    std::shared_ptr<AppUpdater> updater_;
};

} // namespace TavikDesktop
