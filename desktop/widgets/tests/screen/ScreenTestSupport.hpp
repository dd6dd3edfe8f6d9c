#pragma once

// The desktop's windows as a person meets them, on the test program's own X server with a
// 1280 × 720 screen (started by ScreenTestMain.cpp): the settings window alone, placed as the
// desktop places it. The shell's screen tests build on this for the desktop's companions.

#include <gtest/gtest.h>

#include <QApplication>

#include <functional>
#include <memory>

#include "DesktopModelTestSupport.hpp"
#include "EventLoopWait.hpp"
#include "ShortcutTestSupport.hpp"
#include "settings/SettingsPages.hpp"
#include "settings/SettingsWindow.hpp"

namespace TavikDesktop::screen {

constexpr int screenWidth = 1280, screenHeight = 720;
// A window manager's title bar and borders, which lie outside the window's own geometry.
constexpr int titleBar = 40;

inline std::string languageName(AppLanguage language) {
    return language == AppLanguage::english ? "English" : "SimplifiedChinese";
}

using support::drain;
using support::exposed;
using support::framed;
using support::laidOut;
using support::showPage;
using support::waitFor;

// A desktop model over `arguments` with the settings window of the standard pages, placed as the
// desktop places it.
struct ScreenFixture {
    support::ModelFixture f;
    std::shared_ptr<DesktopModel> model;
    std::shared_ptr<DesktopShortcuts> shortcuts;
    std::unique_ptr<SettingsWindow> window;
    int soundSettingsOpened = 0;
    std::shared_ptr<bool> launchesAtLogin = std::make_shared<bool>(false);

    // `computer`: what this computer has, when it differs from the model fixture's.
    ScreenFixture(AppLanguage language, const std::function<void(SessionConfiguration&)>& configure,
                  const std::function<void(support::ModelFixture&)>& computer = {}) {
        if (computer) computer(f);
        model = f.make();
        model->setAppLanguage(language);
        AppPreferences preferences = model->preferences();
        configure(preferences.configuration);
        EXPECT_TRUE(model->applyPreferences(preferences)) << (model->notice() ? model->notice()->reason : "");
        shortcuts = DesktopShortcuts::make("tavik", std::make_shared<testing::FakeFacility>(), f.main);
        shortcuts->start([](ShortcutAction) {});
        model->didChange = [this](DesktopModel::Change) {
            if (window) window->view().modelDidChange();
        };
        openSettingsWindow();
    }
    ~ScreenFixture() {
        model->didChange = nullptr;
        if (window) window->close();
        window.reset();
        drain(*f.main);
    }
    void openSettingsWindow() {
        using Status = LoginItemController::Status;
        SettingsWindow::Setup setup{f.main, model, shortcuts, [on = launchesAtLogin] {
                                        return std::make_shared<LoginItemController>(
                                            [on] { return *on ? Status::enabled : Status::notRegistered; },
                                            [on] { *on = true; }, [on] { *on = false; });
                                    }};
        setup.sources.background = f.main;
        GeneralPageOptions general;
        general.openAudioSettings = [this](const std::string&) -> std::optional<DesktopIssue> { ++soundSettingsOpened; return std::nullopt; };
        setup.pages = standardSettingsPages(general);
        setup.reduceMotion = [] { return true; };
        window = std::make_unique<SettingsWindow>(std::move(setup));
        window->placeOnScreen();
        window->show();
        EXPECT_TRUE(waitUntilLaidOut()) << "the settings window did not open laid out";
    }
    bool waitFor(const std::function<bool()>& condition) { return screen::waitFor(*f.main, condition); }
    bool waitUntilLaidOut() {
        return waitFor([this] { return laidOut(*window); });
    }
    void select(SettingsPage page) { EXPECT_TRUE(showPage(*f.main, *window, page)) << "the page did not show"; }
    QRect inWindow(const QWidget* widget) const {
        return QRect(widget->mapTo(window.get(), QPoint(0, 0)), widget->size());
    }
};

} // namespace TavikDesktop::screen
