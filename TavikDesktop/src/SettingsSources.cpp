/*
 * Supplies the settings page with running applications and audio inputs, and tells it when they
 * change. The two direct calls read at once, while bumpGeneration replaces any running refresh
 * with a new one. That refresh lists applications first, reads the devices on a background
 * executor, and then publishes them if it is still wanted.
 */
#include "SettingsSources.hpp"

#include "Audio/AudioDevices.hpp"
#include "SettingsAudioSource.hpp"

namespace TavikDesktop {

using namespace TavikServices;

SettingsSources::Environment SettingsSources::systemEnvironment(std::shared_ptr<tavik::platform::MainExecutor> main) {
    const DesktopApplications::Sources applications = DesktopApplications::systemSources();
    Environment environment;
    environment.main = std::move(main);
    environment.running = applications.running;
    environment.own = applications.own;
    environment.inputs = [] {
        std::vector<AudioInputDevice> devices;
        for (const auto& device : AudioDevices::inputs()) devices.push_back({device.id(), device.name(), device.uid()});
        return devices;
    };
    return environment;
}

// The object must be owned by a shared_ptr, because bumpGeneration calls weak_from_this.
std::shared_ptr<SettingsSources> SettingsSources::make(Environment environment) {
    return std::shared_ptr<SettingsSources>(new SettingsSources(std::move(environment)));
}

void SettingsSources::reloadApplications() {
    applications_ = settingsRunningApplications(environment_.running(), environment_.own);
    changed();
}

void SettingsSources::refreshDevices() {
    try {
        // Assigned only if the read succeeds; after a failure the previous devices stay, next to
        // the error.
        devices_ = environment_.inputs();
        error_.reset();
    } catch (...) {
        error_ = DesktopIssue{"microphone_list"};
    }
    changed();
}

void SettingsSources::bumpGeneration() {
    ++generation_;
    refreshTask_.cancel();
    refreshTask_ = spawn(environment_.main, refresh(weak_from_this()));
}

void SettingsSources::cancel() { refreshTask_.cancel(); }

Async<void> SettingsSources::refresh(std::weak_ptr<SettingsSources> weak) {
    // Yields before doing any work, so a refresh cancelled right after its start can leave at the
    // check below.
    co_await yieldNow();
    auto self = weak.lock();
    if (!self || isCancelled()) co_return;
    if (self->environment_.refreshAuthorization) self->environment_.refreshAuthorization();
    self->loading_ = true;
    self->error_.reset();
    self->reloadApplications();

    // The read itself does not look at cancellation: it runs to its end, and a cancelled refresh
    // drops what it returns.
    auto inputs = self->environment_.inputs;
    ExecutorRef background = self->environment_.background ? self->environment_.background : ThreadPool::shared().executor();
    // Released so that a slow read does not keep the object alive; inputs was copied beforehand
    // for the same reason.
    self.reset();
    std::optional<std::vector<AudioInputDevice>> devices;
    // Kept as a named local because the coroutine uses the lambda's captures, which must outlive
    // the await.
    auto read = [inputs]() -> Async<std::vector<AudioInputDevice>> { co_return inputs(); };
    try {
        auto reading = runOn(background, read());
        devices = co_await std::move(reading);
    } catch (...) {
    }
    // The object may have gone, or a newer refresh taken over, during the read.
    self = weak.lock();
    if (!self || isCancelled()) co_return;
    if (devices)
        self->devices_ = std::move(*devices);
    else
        self->error_ = DesktopIssue{"microphone_list"};
    self->loading_ = false;
    self->changed();
}

} // namespace TavikDesktop
