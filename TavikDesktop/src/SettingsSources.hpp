#pragma once

// The lists the general page's audio-source rows offer: the running applications (one entry per
// identifier, by name) and the audio input devices. The device list is read off the main thread;
// a newer refresh cancels the older one, whose late result is then dropped. Main thread only.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ApplicationCatalogue.hpp"
#include "Async/Async.hpp"
#include "DesktopIssue.hpp"
#include "TraySourceMenu.hpp"
#include "clock/MainThread.h"

namespace TavikDesktop {

class SettingsSources : public std::enable_shared_from_this<SettingsSources> {
public:
    struct Environment {
        std::shared_ptr<tavik::platform::MainExecutor> main;
        std::function<std::vector<DesktopApplications::RunningApplication>()> running;
        std::optional<std::string> own; // this program, never listed
        std::function<std::vector<AudioInputDevice>()> inputs; // throws when they cannot be listed
        TavikServices::ExecutorRef background; // the device read; the shared pool when null
        std::function<void()> refreshAuthorization{}; // before each refresh of the lists
    };
    // The machine's: the sound server's applications and input devices.
    static Environment systemEnvironment(std::shared_ptr<tavik::platform::MainExecutor> main);
    static std::shared_ptr<SettingsSources> make(Environment environment);

    const std::vector<ApplicationChoice>& applications() const noexcept { return applications_; }
    const std::vector<AudioInputDevice>& devices() const noexcept { return devices_; }
    bool loading() const noexcept { return loading_; }
    const std::optional<DesktopIssue>& error() const noexcept { return error_; }
    std::int64_t generation() const noexcept { return generation_; }
    std::function<void()> didChange;

    void reloadApplications();
    // Re-lists the devices now, on the main thread (a menu about to open).
    void refreshDevices();
    // Starts a new refresh of both lists after one turn of the main loop, cancelling one that runs
    // (which then changes nothing more; `loading` stays until the newer one ends).
    void bumpGeneration();
    // Stops the refresh that runs (the page has gone).
    void cancel();

private:
    explicit SettingsSources(Environment environment) : environment_(std::move(environment)) {}
    static TavikServices::Async<void> refresh(std::weak_ptr<SettingsSources> weak);
    void changed() {
        if (didChange) didChange();
    }

    Environment environment_;
    std::vector<ApplicationChoice> applications_;
    std::vector<AudioInputDevice> devices_;
    bool loading_ = true;
    std::optional<DesktopIssue> error_;
    std::int64_t generation_ = 0;
    TavikServices::Task<void> refreshTask_;
};

} // namespace TavikDesktop
