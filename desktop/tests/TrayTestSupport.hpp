#pragma once

// A status-menu controller over a desktop model on the manual main loop, with recorded desktop
// actions, a fake hot-key facility and scripted input devices (read on that loop too).

#include <gtest/gtest.h>

#include "catalogue/DesktopApplications.hpp"
#include "DesktopModelTestSupport.hpp"
#include "ShortcutTestSupport.hpp"
#include "tray/TrayMenuController.hpp"

namespace TavikDesktop::support {

inline std::string englishText(std::string_view key, const std::vector<std::string>& arguments = {}) {
    return localizedText(key, arguments, DesktopLocalization::english());
}


// A controller over a model on the manual main loop; the device read runs on that loop too.
struct TrayFixture {
    ModelFixture f;
    std::shared_ptr<DesktopModel> model;
    std::shared_ptr<TavikDesktop::testing::FakeFacility> facility = std::make_shared<TavikDesktop::testing::FakeFacility>();
    std::shared_ptr<DesktopShortcuts> shortcuts;
    std::shared_ptr<DesktopApplications> applications;
    std::vector<DesktopApplications::RunningApplication> running;
    std::vector<AudioInputDevice> devices{{1, "Desk microphone", "usb-desk"}, {2, "Headset", "bt-headset"}};
    int deviceReads = 0;
    bool devicesFail = false;
    std::vector<std::string> calls;
    std::function<bool()> canCheckForUpdates; // none: the build offers no updates
    std::shared_ptr<TrayMenuController> tray;
    int closed = 0;

    // `arguments`: the process's, such as "--test-file" and a path.
    explicit TrayFixture(const std::function<void(AppPreferences&)>& preferences = {},
                         std::vector<std::string> arguments = {}) {
        if (preferences) f.storePreferences(preferences);
        f.arguments = std::move(arguments);
        for (const auto* locale : {"fr-FR", "de-DE", "es-ES"})
            f.speech->statuses[locale] = tavik::platform::speech::AssetStatus::installed;
        model = f.make();
        shortcuts = DesktopShortcuts::make("tavik", facility, f.main);
        DesktopApplications::Sources sources;
        sources.running = [this] { return running; };
        applications = DesktopApplications::make(sources);
    }
    ~TrayFixture() {
        f.main->runUntilIdle(); // device reads still under way name this fixture
        if (tray) tray->cancelTracking = nullptr;
    }

    TrayMenuController& make(bool withShortcuts = true) {
        TrayMenuController::Actions actions;
        auto record = [this](std::string name) { return [this, name] { calls.push_back(name); }; };
        actions.openSettings = record("settings");
        actions.chooseApplication = record("picker");
        actions.resetPosition = record("reset");
        actions.quit = record("quit");
        if (canCheckForUpdates) {
            actions.checkForUpdates = record("updates");
            actions.canCheckForUpdates = [this] { return canCheckForUpdates(); };
        }
        TrayMenuController::Environment environment;
        environment.main = f.main;
        environment.background = f.main;
        environment.clock = f.clock;
        environment.inputDevices = [this] {
            ++deviceReads;
            if (devicesFail) throw std::runtime_error("no sound server");
            return devices;
        };
        environment.font.width = [](std::string_view text) { return 7.0 * static_cast<double>(text.size()); };
        tray = TrayMenuController::make(model, applications, actions, withShortcuts ? shortcuts : nullptr, environment);
        tray->cancelTracking = [this] {
            ++closed;
            tray->menuDidClose();
        };
        f.runUntil([this] { return !model->supportedSpeechLocales().empty(); });
        tray->refresh();
        return *tray;
    }

    void open() {
        tray->menuNeedsUpdate();
        tray->menuWillOpen();
    }
    // The menu closes; its draft is applied one main-loop turn later.
    void close() {
        tray->menuDidClose();
        f.main->runUntilIdle();
    }
    std::shared_ptr<TrayMenuItem> top(TrayMenuEntry entry) const {
        auto found = tray->item(entry);
        if (!found) ADD_FAILURE() << "no item " << titleKey(entry);
        return found;
    }
    static std::shared_ptr<TrayMenuItem> find(const TrayMenu& menu, std::string_view title) {
        for (const auto& item : menu.items)
            if (item->title == title) return item;
        ADD_FAILURE() << "no item " << title;
        return std::make_shared<TrayMenuItem>();
    }
    std::shared_ptr<TrayMenuItem> sub(TrayMenuEntry entry, std::string_view title) const {
        return find(*top(entry)->submenu, title);
    }
    static std::vector<std::string> titles(const TrayMenu& menu) {
        std::vector<std::string> result;
        for (const auto& item : menu.items) result.push_back(item->separator ? "-" : item->title);
        return result;
    }
    static std::vector<std::string> checked(const TrayMenu& menu) {
        std::vector<std::string> result;
        for (const auto& item : menu.items)
            if (item->checked) result.push_back(item->title);
        return result;
    }
};

} // namespace TavikDesktop::support
