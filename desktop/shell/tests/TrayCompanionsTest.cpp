/*
 * Builds a desktop companion set from chosen pieces and checks that its tray menu, status window
 * and feedback panel follow one desktop model. Each test makes the model from a fixture, fills in
 * the pieces, calls startUp, and then acts on the model, the set or the widgets and looks at what
 * is shown. A change to the model is followed by refresh on the set before the menu is compared
 * with it. Each test ends with removeStatusItem and then runs the fixture's queue until idle,
 * while the model and the set are still in scope.
 */
#include <gtest/gtest.h>

#include <QCoreApplication>

#include "companions/DesktopCompanionSet.hpp"
#include "DesktopModelTestSupport.hpp"
#include "test_support/QtApplication.hpp"
#include "ShortcutTestSupport.hpp"
#include "companions/TrayCompanions.hpp"
#include "common/WidgetText.hpp"
#include "settings/ApplicationIcon.hpp"

using namespace TavikDesktop;

namespace {

// Plays the update controller: canCheck is the answer the menu gets when it asks, and checks
// counts the requests that reach it.
struct CountingUpdater final : UpdaterCompanion {
    int checks = 0;
    bool canCheck = false;
    void checkForUpdates() override { ++checks; }
    bool canCheckForUpdates() const override { return canCheck; }
};

TEST(TrayCompanions, StartUpMakesTheStatusMenuAndPanelOverTheModelAndShutDownRemovesTheItem) {
    tavik::test_support::ensureQtApplication();
    // Declared before the model and the set, so the local handles to those are released first.
    support::ModelFixture f;
    auto model = f.make();
    DesktopCompanionSet::Pieces pieces;
    // The argument picks the form: true gives a status item, false a status window in its place.
    pieces.statusMenu = TrayStatusMenu::maker(true);
    pieces.feedbackPanel = FeedbackPanel::make;
    pieces.shortcutFacility = [] { return std::make_shared<TavikDesktop::testing::FakeFacility>(); };
    auto updater = std::make_shared<CountingUpdater>();
    // Hands the set the same object the test holds, so the test can flip canCheck later and read
    // the count.
    pieces.updater = [updater](DesktopCompanionSet&) { return updater; };
    auto set = DesktopCompanionSet::make(model, f.main, pieces);
    std::vector<std::string> calls;
    DesktopCompanions::Actions actions;
    // Both commands append to one list, so the comparison below checks their order and that each
    // ran once.
    actions.quit = [&] { calls.push_back("quit"); };
    actions.resetPosition = [&] { calls.push_back("reset"); };
    set->startUp(actions, DesktopLocalization::english(), false);

    // The set hands out the menu through its general interface. The cast reaches the concrete type
    // and gives null for any other kind, hence the assertion before it is used.
    auto* menu = dynamic_cast<TrayStatusMenu*>(set->statusMenu().get());
    ASSERT_TRUE(menu);
    auto& view = menu->view();
    // Items are looked up through this at each use, so no item pointer is kept across a rebuild of
    // the menu.
    const auto& tray = *view.controller();
    ASSERT_TRUE(menu->item());
    EXPECT_EQ(menu->item()->icon().contextMenu(), view.menu());

    // Each refresh of the desktop brings the menu up to date with the model.
    auto preferences = model->preferences();
    preferences.configuration.source = TavikServices::CaptureSourceKind::microphone;
    ASSERT_TRUE(model->applyPreferences(preferences));
    set->refresh(DesktopLocalization::english(), false);
    ASSERT_TRUE(tray.item(TrayMenuEntry::microphone));
    EXPECT_TRUE(view.action(*tray.item(TrayMenuEntry::microphone)));

    // The menu's commands are the desktop's.
    view.action(*tray.item(TrayMenuEntry::quit))->trigger();
    view.action(*tray.item(TrayMenuEntry::resetPosition))->trigger();
    EXPECT_EQ(calls, (std::vector<std::string>{"quit", "reset"}));
    // The update item follows the update controller: disabled while it cannot check.
    ASSERT_TRUE(tray.item(TrayMenuEntry::checkForUpdates));
    EXPECT_FALSE(view.action(*tray.item(TrayMenuEntry::checkForUpdates))->isEnabled());
    // A plain flag that notifies nobody: the new value takes effect only when the menu next asks
    // for it.
    updater->canCheck = true;
    view.menu()->popup(QPoint(0, 0)); // opening rebuilds the menu
    view.menu()->hide();
    // Lets work queued by opening and hiding finish before the item is read again.
    f.main->runUntilIdle();
    ASSERT_TRUE(view.action(*tray.item(TrayMenuEntry::checkForUpdates))->isEnabled());
    view.action(*tray.item(TrayMenuEntry::checkForUpdates))->trigger();
    EXPECT_EQ(updater->checks, 1);

    // A shortcut's result shows on the panel over the model's feedback.
    auto* panel = dynamic_cast<FeedbackPanel*>(set->feedbackPanel().get());
    ASSERT_TRUE(panel);
    model->shortcutFeedback()->finish({"Position reset", "", ShortcutFeedback::Message::Style::information},
                                      model->shortcutFeedback()->token());
    ASSERT_TRUE(panel->window()->panel());
    EXPECT_TRUE(panel->window()->panel()->isVisible());

    set->removeStatusItem();
    EXPECT_FALSE(menu->item()->icon().isVisible());
    f.main->runUntilIdle();
}

// Without a tray the status window opens at start-up; closed, it comes back when the application is
// opened again (which opens the settings).
TEST(TrayCompanions, WithoutATrayTheStatusWindowOpensAtStartAndComesBackWhenOpenedAgain) {
    tavik::test_support::ensureQtApplication();
    support::ModelFixture f;
    auto model = f.make();
    DesktopCompanionSet::Pieces pieces;
    // Only the menu piece is set here; the set starts without an updater, panel or shortcut
    // facility of the test's own.
    pieces.statusMenu = TrayStatusMenu::maker(false);
    auto set = DesktopCompanionSet::make(model, f.main, pieces);
    set->startUp({}, DesktopLocalization::english(), false);
    auto* menu = dynamic_cast<TrayStatusMenu*>(set->statusMenu().get());
    ASSERT_TRUE(menu && menu->window());
    EXPECT_FALSE(menu->item());
    EXPECT_TRUE(menu->window()->isVisible());
    menu->window()->close();
    EXPECT_FALSE(menu->window()->isVisible());
    // Goes through the set, not the window, because this is the request that must bring a closed
    // window back.
    set->openSettings();
    EXPECT_TRUE(menu->window()->isVisible());
    // Despite its name, this takes away the status window too when there is no item.
    set->removeStatusItem();
    EXPECT_FALSE(menu->window()->isVisible());
    f.main->runUntilIdle();
}

// While an issue stands the status item (or, without a tray, the status window) carries the alert
// badge, the item's tool tip is the issue's sentence and the menu reads it in rows under the status
// line; all of it returns once the issue clears.
TEST(TrayCompanions, AnIssueShowsAnAlertAndItsSentenceUntilItClears) {
    tavik::test_support::ensureQtApplication();
    const auto english = DesktopLocalization::english();
    // QIcon has no equality operator, so two icons count as the same when their 32-pixel
    // renderings match.
    const auto same = [](const QIcon& a, const QIcon& b) { return a.pixmap(32).toImage() == b.pixmap(32).toImage(); };
    for (const bool trayShown : {true, false}) {
        SCOPED_TRACE(trayShown ? "status item" : "status window");
        support::ModelFixture f;
        // Stored before the model is made, so that it begins with both sources chosen, the choice
        // that start refuses below.
        f.storePreferences([](AppPreferences& p) {
            p.configuration.source = TavikServices::CaptureSourceKind::both;
            p.appLanguage = AppLanguage::english;
        });
        auto model = f.make();
        DesktopCompanionSet::Pieces pieces;
        pieces.statusMenu = TrayStatusMenu::maker(trayShown);
        auto set = DesktopCompanionSet::make(model, f.main, pieces);
        set->startUp({}, english, false);
        auto* menu = dynamic_cast<TrayStatusMenu*>(set->statusMenu().get());
        ASSERT_TRUE(menu);
        // Exactly one of item and window exists in each pass; shownIcon dereferences whichever one
        // it is, so these must hold first.
        ASSERT_EQ(menu->item() != nullptr, trayShown);
        ASSERT_EQ(menu->window() != nullptr, !trayShown);
        const auto shownIcon = [&] { return trayShown ? menu->item()->icon().icon() : menu->window()->windowIcon(); };
        const auto& tray = *menu->view().controller();
        EXPECT_TRUE(same(shownIcon(), applicationIcon()));

        model->start(false); // refused: one source at a time
        set->refresh(english, false);
        ASSERT_TRUE(model->notice());
        const auto sentence = model->notice()->message(english);
        EXPECT_TRUE(same(shownIcon(), alertIcon()));
        if (trayShown) {
            EXPECT_EQ(menu->item()->icon().toolTip(), qtText(sentence));
        }
        const auto line = tray.item(TrayMenuEntry::issue);
        ASSERT_TRUE(line);
        // rfind from position 0 is a starts-with test: for the sentence "ab cd", the title "ab"
        // gives 0 and "cd" gives npos.
        EXPECT_EQ(sentence.rfind(line->title, 0), 0u); // its first line
        EXPECT_EQ(menu->view().action(*line)->text(), qtText(line->title));
        if (!trayShown) {
            EXPECT_TRUE(menu->window()->row(*line));
        }

        auto preferences = model->preferences();
        // With a single source the next start is accepted, which clears the notice; the refresh
        // after it then restores the icon and tool tip.
        preferences.configuration.source = TavikServices::CaptureSourceKind::system;
        ASSERT_TRUE(model->applyPreferences(preferences));
        model->start(false);
        set->refresh(english, false);
        EXPECT_FALSE(model->notice());
        EXPECT_TRUE(same(shownIcon(), applicationIcon()));
        if (trayShown) {
            EXPECT_EQ(menu->item()->icon().toolTip(), QStringLiteral("Tavik"));
        }
        EXPECT_EQ(tray.item(TrayMenuEntry::issue), nullptr);
        set->removeStatusItem();
        f.main->runUntilIdle();
    }
}

// A failure written to standard error reads English in either interface language; the menu shows it
// in the interface language.
TEST(TrayCompanions, AFailureOnStandardErrorIsEnglishInEitherInterfaceLanguage) {
    tavik::test_support::ensureQtApplication();
    const auto english = DesktopLocalization::english();
    // The stored language and the localization passed to the set are separate inputs, so each case
    // names both.
    struct Case {
        AppLanguage language;
        DesktopLocalization localization;
    };
    for (const auto& c : {Case{AppLanguage::english, english}, Case{AppLanguage::simplifiedChinese, DesktopLocalization::simplifiedChinese()}}) {
        SCOPED_TRACE(c.localization.identifier);
        support::ModelFixture f;
        f.storePreferences([&](AppPreferences& p) {
            p.configuration.source = TavikServices::CaptureSourceKind::both;
            p.appLanguage = c.language;
        });
        auto model = f.make();
        std::vector<std::string> console;
        FailureNotices::Outputs notices;
        // Fixed to true, so the outcome does not depend on whether the machine running the test
        // has a tray.
        notices.statusItemShown = [] { return true; };
        // Collects the lines in place of standard error; the vector is declared before the set and
        // so outlives the local handle to it.
        notices.console = [&](const std::string& line) { console.push_back(line); };
        DesktopCompanionSet::Pieces pieces;
        pieces.statusMenu = TrayStatusMenu::maker(true, notices);
        auto set = DesktopCompanionSet::make(model, f.main, pieces);
        set->startUp({}, c.localization, false);
        auto* menu = dynamic_cast<TrayStatusMenu*>(set->statusMenu().get());
        ASSERT_TRUE(menu && menu->item());

        model->start(false); // refused: one source at a time
        set->refresh(c.localization, false);
        ASSERT_TRUE(model->notice());
        // One line in total: start-up wrote nothing and the refusal was reported once. It must
        // hold before front() is read.
        ASSERT_EQ(console.size(), 1u);
        // The same notice is rendered twice: in English for the console, and in the case's
        // language for the tool tip. In the Chinese case the two texts therefore come from
        // different localizations.
        EXPECT_EQ(console.front(), localizedText("tray.status_attention", english) + ": " + model->notice()->message(english));
        EXPECT_EQ(menu->item()->icon().toolTip(), qtText(model->notice()->message(c.localization)));
        set->removeStatusItem();
        f.main->runUntilIdle();
    }
}

} // namespace
