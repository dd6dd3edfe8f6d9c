#pragma once

// The desktop's companions of a desktop without a system tray (the status window, the settings
// window and the application picker), on the screen-test program's own X server.

#include <gtest/gtest.h>

#include <QApplication>
#include <QMenu>
#include <QTest>

#include <memory>

#include "ScreenTestSupport.hpp"
#include "catalogue/DesktopApplications.hpp"
#include "companions/SettingsHost.hpp"
#include "companions/TrayCompanions.hpp"
#include "settings/ApplicationPickerWindow.hpp"
#include "tray/TrayStatusWindow.hpp"

namespace TavikDesktop::screen {

// How the desktop of a test starts.
struct DesktopStart {
    std::function<void(AppPreferences&)> preferences{}; // changes to the stored defaults
    std::optional<std::string> document{};              // stored as it is instead
    std::vector<std::string> arguments{};               // the process's
    std::vector<DesktopApplications::RunningApplication> programs{}; // running at start
    // What this computer has: by default English and Mandarin models, German known but not installed.
    std::function<void(support::ModelFixture&)> computer{};
};

// The desktop's companions over a model, on a desktop without a system tray: the status window
// shows at once, the settings window and the picker when asked.
struct DesktopScreenFixture {
    support::ModelFixture f;
    std::function<void(const ProgramChanges&)> catalogueWatch; // the catalogue's watch of the process scan
    std::shared_ptr<DesktopModel> model;
    std::shared_ptr<DesktopCompanionSet> set;
    std::shared_ptr<SettingsHost> host;
    DesktopLocalization localization;
    std::vector<std::string> console; // failures written to standard error
    // The programs running now, as the process table and the sound server tell them.
    std::vector<DesktopApplications::RunningApplication> running;
    std::set<std::string> everRunning;
    std::shared_ptr<DesktopApplications> applications;

    DesktopScreenFixture(AppLanguage language, DesktopStart start = {}) : running(std::move(start.programs)) {
        for (const auto& program : running) everRunning.insert(program.id);
        if (start.document) {
            f.store->set(preferencesKey, *start.document);
        } else {
            f.storePreferences([&](AppPreferences& p) {
                p.appLanguage = language;
                if (start.preferences) start.preferences(p);
            });
        }
        f.arguments = std::move(start.arguments);
        // The system recogniser knows German, whose model is not installed here.
        f.speech->statuses["de-DE"] = tavik::platform::speech::AssetStatus::supported;
        if (start.computer) start.computer(f);
        DesktopApplications::Sources sources{[this] { return running; }, std::nullopt, {}, "", f.main};
        sources.watch = [this](std::function<void(const ProgramChanges&)> changed) -> tavik::platform::Observation {
            catalogueWatch = std::move(changed);
            return tavik::platform::Observation([this] { catalogueWatch = nullptr; });
        };
        applications = DesktopApplications::make(std::move(sources));
        model = f.make();
        localization = model->localization();
        FailureNotices::Outputs notices;
        notices.statusItemShown = [] { return false; };
        notices.console = [this](const std::string& line) { console.push_back(line); };
        notices.bus = QDBusConnection(QString()); // no session bus: nothing is notified
        DesktopCompanionSet::Pieces pieces;
        pieces.statusMenu = TrayStatusMenu::maker(false, notices);
        pieces.settings = [this](DesktopCompanionSet& owner) -> std::shared_ptr<SettingsCompanion> {
            SettingsHost::Services services;
            services.makeLoginItem = [] {
                return std::make_shared<LoginItemController>([] { return LoginItemController::Status::notRegistered; },
                                                             [] {}, [] {});
            };
            services.sources.background = f.main;
            services.sources.running = [this] { return running; };
            services.sources.inputDevices = [] { return std::vector<AudioInputDevice>{}; };
            services.applications = applications;
            host = SettingsHost::make(owner, services);
            return host;
        };
        pieces.reduceMotion = [] { return true; };
        pieces.applications = applications;
        set = DesktopCompanionSet::make(model, f.main, pieces);
        DesktopCompanions::Actions actions;
        set->startUp(actions, localization, false);
        // The desktop refreshes its companions after every change of the model.
        model->didChange = [this](DesktopModel::Change) { set->refresh(localization, false); };
        // The language lists, loaded off the main thread, as a person finds them once they are shown.
        EXPECT_TRUE(f.runUntil([this] {
            QApplication::processEvents();
            return !model->supportedSpeechLocales().empty();
        }));
        EXPECT_TRUE(waitUntilIdle()) << "the status window did not show";
    }
    ~DesktopScreenFixture() {
        model->didChange = nullptr;
        if (host && host->picker()) host->picker()->close();
        if (host && host->window()) host->window()->close();
        drain(*f.main);
    }
    // Programs start or end; the process scan tells the model and the catalogue.
    void setRunning(std::vector<DesktopApplications::RunningApplication> programs) {
        ProgramChanges changes;
        auto listed = [](const auto& list, const std::string& id) {
            return std::any_of(list.begin(), list.end(), [&](const auto& program) { return program.id == id; });
        };
        for (const auto& program : programs)
            if (!listed(running, program.id)) changes.started.push_back(program.id);
        for (const auto& program : running)
            if (!listed(programs, program.id)) changes.ended.push_back(program.id);
        running = std::move(programs);
        f.endedApplications.clear();
        for (const auto& ended : everRunning)
            if (!listed(running, ended)) f.endedApplications.insert(ended);
        for (const auto& program : running) everRunning.insert(program.id);
        if (f.programsChanged) f.programsChanged(changes);
        if (catalogueWatch) catalogueWatch(changes);
        EXPECT_TRUE(waitUntilIdle());
    }

    TrayStatusMenu& statusMenu() { return dynamic_cast<TrayStatusMenu&>(*set->statusMenu()); }
    TrayStatusWindow& statusWindow() { return *statusMenu().window(); }
    // Clicks the status window's row of `entry` and answers the submenu the click opened.
    QMenu* openSubmenu(TrayMenuEntry entry) {
        TrayStatusWindow& window = statusWindow();
        const auto item = statusMenu().view().controller()->item(entry);
        EXPECT_TRUE(item && window.row(*item));
        if (!item || !window.row(*item)) return nullptr;
        QTest::mouseClick(&window, Qt::LeftButton, Qt::NoModifier, window.row(*item)->geometry().center());
        // Opened, the menu is built anew from what the machine has now.
        QMenu* submenu = nullptr;
        EXPECT_TRUE(waitFor([&] {
            const auto opened = statusMenu().view().controller()->item(entry);
            QAction* action = opened ? window.view().action(*opened) : nullptr;
            submenu = action ? action->menu() : nullptr;
            return submenu && exposed(*submenu) && idle();
        })) << "the submenu did not open";
        return submenu && submenu->isVisible() ? submenu : nullptr;
    }
    SettingsWindow& openSettings() {
        set->openSettings();
        EXPECT_TRUE(waitFor([this] { return host && host->window() && laidOut(*host->window()) && idle(); }))
            << "the settings window did not open laid out";
        return *host->window();
    }
    ApplicationPickerWindow* openPicker() {
        set->actions().chooseApplication();
        EXPECT_TRUE(waitFor([this] { return host && host->picker() && exposed(*host->picker()) && idle(); }))
            << "the application picker did not open";
        return host ? host->picker() : nullptr;
    }

    bool waitFor(const std::function<bool()>& condition) { return screen::waitFor(*f.main, condition); }
    // The status window is on the screen, and the settings window, where it shows, is laid out.
    bool idle() {
        const SettingsWindow* settings = host ? host->window() : nullptr;
        return statusMenu().window() && exposed(statusWindow()) &&
               (!settings || !settings->isVisible() || laidOut(*settings));
    }
    bool waitUntilIdle() {
        return waitFor([this] { return idle(); });
    }
};

} // namespace TavikDesktop::screen
