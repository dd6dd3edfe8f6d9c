#include <gtest/gtest.h>

#include <QCoreApplication>

#include "companions/DesktopCompanionSet.hpp"
#include "DesktopModelTestSupport.hpp"
#include "test_support/QtApplication.hpp"
#include "ShortcutTestSupport.hpp"
#include "companions/TrayCompanions.hpp"
#include "common/WidgetText.hpp"

using namespace TavikDesktop;

namespace {

struct CountingUpdater final : UpdaterCompanion {
    int checks = 0;
    bool canCheck = false;
    void checkForUpdates() override { ++checks; }
    bool canCheckForUpdates() const override { return canCheck; }
};

TEST(TrayCompanions, StartUpMakesTheStatusMenuAndPanelOverTheModelAndShutDownRemovesTheItem) {
    tavik::test_support::ensureQtApplication();
    support::ModelFixture f;
    auto model = f.make();
    DesktopCompanionSet::Pieces pieces;
    pieces.statusMenu = TrayStatusMenu::make;
    pieces.feedbackPanel = FeedbackPanel::make;
    pieces.shortcutFacility = [] { return std::make_shared<TavikDesktop::testing::FakeFacility>(); };
    auto updater = std::make_shared<CountingUpdater>();
    pieces.updater = [updater](DesktopCompanionSet&) { return updater; };
    auto set = DesktopCompanionSet::make(model, f.main, pieces);
    std::vector<std::string> calls;
    DesktopCompanions::Actions actions;
    actions.quit = [&] { calls.push_back("quit"); };
    actions.resetPosition = [&] { calls.push_back("reset"); };
    set->startUp(actions, DesktopLocalization::english(), false);

    auto* menu = dynamic_cast<TrayStatusMenu*>(set->statusMenu().get());
    ASSERT_TRUE(menu);
    auto& view = menu->item().view();
    const auto& tray = *view.controller();
    EXPECT_EQ(menu->item().icon().contextMenu(), view.menu());

    // Each refresh of the desktop brings the menu up to date with the model.
    auto preferences = model->preferences();
    preferences.configuration.source = "mic";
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
    updater->canCheck = true;
    view.menu()->popup(QPoint(0, 0)); // opening rebuilds the menu
    view.menu()->hide();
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
    EXPECT_FALSE(menu->item().icon().isVisible());
    f.main->runUntilIdle();
}

} // namespace
