/*
 * Checks both sides of the boundary between the desktop and its companions, the settings window,
 * status menu, feedback panel, updater and shortcuts. The first group drives a real
 * DesktopCompanionSet whose pieces are recorders that append a line to one shared log, so a test
 * compares the order of creation and calls as a list of strings. The second group turns this
 * round: a real Desktop gets one recording DesktopCompanions, and its outgoing messages go into
 * the same log as the companion calls. Tests clear the log between steps, so an expected list
 * holds only what followed the last clear.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "desktop/Desktop.hpp"
#include "companions/DesktopCompanionSet.hpp"
#include "FakeDesktopModel.hpp"
#include "test_support/QtApplication.hpp"
#include "ShortcutTestSupport.hpp"

using namespace TavikDesktop;

namespace {

using Log = std::vector<std::string>;

// Logs nothing itself. What matters is whether it exists, since the menu's maker below asks the
// set for it.
struct RecordingUpdater final : UpdaterCompanion {
    void checkForUpdates() override {}
};
// Holds the log by reference, so the fixture that owns the log has to outlive the piece. The menu
// and settings recorders do the same.
struct RecordingPanel final : FeedbackPanelCompanion {
    explicit RecordingPanel(Log& log) : log(log) {}
    void capturePointerScreen() override { log.push_back("panel: pointer screen"); }
    Log& log;
};
struct RecordingMenu final : StatusMenuCompanion {
    explicit RecordingMenu(Log& log) : log(log) {}
    void refresh() override { log.push_back("menu: refresh"); }
    void removeStatusItem() override { log.push_back("menu: remove"); }
    Log& log;
};
struct RecordingSettings final : SettingsCompanion {
    explicit RecordingSettings(Log& log) : log(log) {}
    void open() override { log.push_back("settings: open"); }
    void bringForward() override { log.push_back("settings: forward"); }
    void showApplicationPicker() override { log.push_back("settings: picker"); }
    // Writes the identifier of the language it was given, so a retitle to English reads "settings:
    // en".
    void retitle(const DesktopLocalization& localization) override { log.push_back("settings: " + localization.identifier); }
    Log& log;
};

// The piece makers capture this fixture by address. Tests therefore declare it before the set,
// which makes the set go first at the end of the scope.
struct CompanionFixture {
    Log log;
    std::shared_ptr<tavik::platform::ManualMainLoop> main = std::make_shared<tavik::platform::ManualMainLoop>();
    std::shared_ptr<TavikDesktop::testing::FakeFacility> facility = std::make_shared<TavikDesktop::testing::FakeFacility>();
    DesktopCompanions::Actions actions;

    std::shared_ptr<DesktopCompanionSet> make() {
        // The facility holds this binding before the set is made, under the same name that a test
        // later passes to send.
        facility->bindings["tavik_transcription"] = TavikDesktop::testing::ctrlAltR;
        DesktopCompanionSet::Pieces pieces;
        pieces.updater = [this](DesktopCompanionSet&) {
            // Makers log when they run, apart from the pieces' own lines. That shows both the
            // order of creation and whether a piece was made at all.
            log.push_back("updater");
            return std::make_shared<RecordingUpdater>();
        };
        pieces.feedbackPanel = [this](DesktopCompanionSet&) {
            log.push_back("panel");
            return std::make_shared<RecordingPanel>(log);
        };
        pieces.statusMenu = [this](DesktopCompanionSet& set) {
            // The menu offers the update check only with an update controller.
            log.push_back(set.updater() ? "menu with updates" : "menu");
            return std::make_shared<RecordingMenu>(log);
        };
        // Logs a bare "settings", unlike the prefixed lines of the window it makes, so a second
        // creation would stand out in the list.
        pieces.settings = [this](DesktopCompanionSet&) {
            log.push_back("settings");
            return std::make_shared<RecordingSettings>(log);
        };
        // Hands out the fixture's own facility, so that a test can send key events into the one
        // the set listens to.
        pieces.shortcutFacility = [this] { return facility; };
        return DesktopCompanionSet::make(nullptr, main, pieces);
    }
};

TEST(DesktopCompanionSetTest, StartUpCreatesThePiecesInOrderAndABenchmarkRunsWithoutUpdatesOrShortcuts) {
    struct Case {
        bool benchmark;
        Log created;
        bool listening;
    };
    // A normal start makes the updater before the menu, so the menu's maker finds it and logs
    // "menu with updates". A benchmark start makes no updater, the same maker logs plain "menu",
    // and the shortcuts do not listen.
    for (const auto& c : {Case{false, {"updater", "panel", "menu with updates"}, true}, Case{true, {"panel", "menu"}, false}}) {
        SCOPED_TRACE(c.benchmark);
        CompanionFixture f;
        auto set = f.make();
        // The shortcuts exist as soon as the set is made. Starting up decides only whether they
        // listen.
        ASSERT_TRUE(set->shortcuts());
        set->startUp(f.actions, DesktopLocalization::english(), c.benchmark);
        EXPECT_EQ(f.log, c.created);
        EXPECT_EQ(set->shortcuts()->listening(), c.listening);
        EXPECT_EQ(set->shortcuts()->localization, DesktopLocalization::english());
    }
}

TEST(DesktopCompanionSetTest, AShortcutFirstPlacesTheFeedbackPanelAndBindingChangesRefreshTheMenu) {
    CompanionFixture f;
    auto set = f.make();
    set->startUp(f.actions, DesktopLocalization::english(), false);
    f.log.clear();
    f.facility->send("tavik_transcription", ShortcutFacility::KeyEvent::down);
    f.facility->send("tavik_transcription", ShortcutFacility::KeyEvent::up);
    // One entry for a press and a release: the panel is told the pointer's screen once per use of
    // the shortcut, not once per key event.
    EXPECT_EQ(f.log, Log{"panel: pointer screen"});

    f.log.clear();
    set->shortcuts()->setShortcut(TavikDesktop::testing::ctrlAltT, ShortcutAction::translation);
    // The main loop is manual, so work queued by the new binding runs only here. Only the first
    // entry is compared, which leaves room for further ones.
    f.main->runUntilIdle();
    ASSERT_FALSE(f.log.empty());
    EXPECT_EQ(f.log.front(), "menu: refresh");
}

TEST(DesktopCompanionSetTest, TheSettingsWindowIsMadeOnFirstUseAndTheLanguageRetitlesItOnce) {
    CompanionFixture f;
    auto set = f.make();
    set->startUp(f.actions, DesktopLocalization::english(), false);
    f.log.clear();
    set->activateSettings(); // nothing open yet
    // A changed language with no settings window refreshes the menu alone. It must not create the
    // window just to retitle it.
    set->refresh(DesktopLocalization::simplifiedChinese(), true);
    EXPECT_EQ(f.log, Log{"menu: refresh"});

    f.log.clear();
    set->openSettings();
    set->openSettings();
    set->activateSettings();
    set->actions().chooseApplication();
    set->refresh(DesktopLocalization::english(), true);
    set->refresh(DesktopLocalization::english(), false);
    // Two openings log "settings" once and "settings: open" twice, so the window is made once and
    // kept. The refresh flagged as a language change adds "settings: en" after the menu's line,
    // and the unflagged one refreshes the menu only.
    EXPECT_EQ(f.log, (Log{"settings", "settings: open", "settings: open", "settings: forward", "settings: picker",
                          "menu: refresh", "settings: en", "menu: refresh"}));
    EXPECT_EQ(set->shortcuts()->localization, DesktopLocalization::english());
}

TEST(DesktopCompanionSetTest, WithNoPieceConnectedEveryStepDoesNothing) {
    // Empty pieces mean that no maker is set, so the set has to check each one before calling it.
    auto set = DesktopCompanionSet::make(nullptr, std::make_shared<tavik::platform::ManualMainLoop>(), {});
    DesktopCompanions::Actions actions;
    set->startUp(actions, DesktopLocalization::english(), false);
    set->refresh(DesktopLocalization::english(), true);
    set->openSettings();
    // The action has to be callable even though there is no settings window to show the picker.
    set->actions().chooseApplication();
    set->chooseApplication("org.example.player");
    set->stopShortcuts();
    set->removeStatusItem();
    EXPECT_FALSE(set->shortcuts() || set->updater() || set->feedbackPanel() || set->statusMenu() || set->settings());
}

// The desktop's side: when it calls its companions, relative to its own messages.
struct RecordingCompanions final : DesktopCompanions {
    // Null until the fixture's SetUp fills it in. That has to happen before the desktop can call a
    // companion, because the methods use it unchecked.
    Log* log = nullptr;
    Actions actions;
    void startUp(const Actions& given, const DesktopLocalization&, bool benchmark) override {
        // Keeps a copy of the desktop's callbacks, so a test can trigger them later as a menu
        // would.
        actions = given;
        log->push_back(benchmark ? "start-up (benchmark)" : "start-up");
    }
    void refresh(const DesktopLocalization&, bool changed) override { log->push_back(changed ? "refresh, retitle" : "refresh"); }
    void openSettings() override { log->push_back("open settings"); }
    void activateSettings() override { log->push_back("settings forward"); }
    void stopShortcuts() override { log->push_back("stop shortcuts"); }
    void removeStatusItem() override { log->push_back("remove status item"); }
};

// The message callback is a plain function pointer and cannot carry a fixture, so SetUp points
// this at the current test's log.
Log* messageLog = nullptr;
std::int32_t logMessage(const std::uint8_t* json, std::intptr_t length) {
    const std::string text(reinterpret_cast<const char*>(json), static_cast<std::size_t>(length));
    // Searches the raw text, which works only while the JSON is written without a space after the
    // colon.
    messageLog->push_back(text.find("\"quit\":true") != std::string::npos ? "quit message" : "message");
    return 1;
}
void ignoreSelection(std::uint64_t, std::uint32_t, double, double) {}

class DesktopCompanionsTest : public ::testing::Test {
protected:
    void SetUp() override {
        tavik::test_support::ensureQtApplication();
        messageLog = &log;
        companions->log = &log;
        desktop->setCompanions(companions);
    }
    // Declared first and so destroyed last, after the desktop and the companions that write into
    // it.
    Log log;
    std::shared_ptr<FakeDesktopModel> model = std::make_shared<FakeDesktopModel>();
    std::shared_ptr<Desktop> desktop = std::make_shared<Desktop>(
        model, std::make_shared<tavik::platform::ManualMainLoop>(), std::make_shared<tavik::platform::MemorySettingsStore>(),
        std::make_shared<tavik::platform::VirtualClock>());
    std::shared_ptr<RecordingCompanions> companions = std::make_shared<RecordingCompanions>();
};

TEST_F(DesktopCompanionsTest, TheDesktopStartsItsCompanionsBeforeTheFirstMessageAndTakesThemDownAroundTheSession) {
    desktop->bootstrap(logMessage, ignoreSelection);
    // The companions start and get the language before the application hears anything.
    EXPECT_EQ(log, (Log{"start-up", "refresh, retitle", "message"}));
    // The menus' actions reach the desktop.
    log.clear();
    companions->actions.openSettings();
    companions->actions.quit();
    // Quitting stops the shortcuts at once, while the status item stays until the session has
    // ended.
    EXPECT_EQ(log, (Log{"open settings", "stop shortcuts"}));

    log.clear();
    desktop->openSettings(); // shutting down: no settings window
    desktop->shutdown();
    ASSERT_TRUE(model->pendingShutdown);
    // The fake model keeps the end of the session as a callback. Calling it plays the session's
    // end, and the quit message comes last.
    model->pendingShutdown();
    EXPECT_EQ(log, (Log{"remove status item", "refresh", "quit message"}));
}

TEST_F(DesktopCompanionsTest, ABootstrapWithoutAMessageCallbackIsRefusedBeforeAnyStartUp) {
    desktop->bootstrap(nullptr, ignoreSelection);
    EXPECT_FALSE(desktop->booted());
    EXPECT_TRUE(log.empty());

    desktop->bootstrap(logMessage, ignoreSelection);
    desktop->bootstrap(logMessage, ignoreSelection);
    // The refused call left no trace, so the next one boots normally, and the one after that adds
    // nothing.
    EXPECT_EQ(log, (Log{"start-up", "refresh, retitle", "message"}));
}

TEST_F(DesktopCompanionsTest, BecomingActiveBringsTheSettingsForwardUnlessTextIsBeingSelected) {
    model->overlayVisible_ = true;
    desktop->bootstrap(logMessage, ignoreSelection);
    log.clear();
    desktop->activateSettings();
    // A first argument of 1 starts a text selection and 0 ends it. The log is cleared after each
    // call so that only the activation that follows is judged.
    desktop->selection(1, 1, desktop->currentRevision());
    log.clear();
    desktop->activateSettings();
    EXPECT_TRUE(log.empty());
    desktop->selection(0, 1, desktop->currentRevision());
    log.clear();
    desktop->activateSettings();
    EXPECT_EQ(log, Log{"settings forward"});
}

} // namespace
