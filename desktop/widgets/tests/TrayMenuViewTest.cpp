/*
 * Checks that the QMenu built by a TrayMenuView mirrors the tray's item model, and that triggering
 * its actions reaches the preferences and comes back as updated ticks. A test sets up a
 * TrayFixture, calls make() so that t.tray exists, and then builds the view or the status item on
 * it. expectMatches walks both trees side by side, while turn() delivers queued work between an
 * action and the comparison. The tests with an open menu rely on candidate edits staying in a
 * draft until the menu closes.
 */
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QCoreApplication>
#include <QWidgetAction>

#include "settings/ApplicationIcon.hpp"
#include "tray/TrayMenuRowWidget.hpp"
#include "tray/TrayStatusItem.hpp"
#include "TrayTestSupport.hpp"
#include "common/WidgetText.hpp"
#include "test_support/QtApplication.hpp"

namespace TavikDesktop {
namespace {

using support::englishText;
using support::TrayFixture;

// Every action of a QMenu against the items it shows, submenus included.
void expectMatches(const TrayMenuView& view, const QMenu& menu, const TrayMenu& items, const std::string& where) {
    const auto actions = menu.actions();
    // Fatal, because the loop indexes the actions by the items' positions. An ASSERT leaves only
    // this call, so after a mismatch in a submenu the caller still goes on with its remaining
    // items.
    ASSERT_EQ(static_cast<std::size_t>(actions.size()), items.items.size()) << where;
    for (std::size_t i = 0; i < items.items.size(); ++i) {
        const auto& item = *items.items[i];
        const QAction* action = actions[static_cast<qsizetype>(i)];
        const auto at = where + " / " + (item.separator ? "-" : item.title);
        // Compares pointers: the view's lookup must return the very action at this position, which
        // checks the order as well as the mapping.
        EXPECT_EQ(action, view.action(item)) << at;
        EXPECT_EQ(action->isSeparator(), item.separator) << at;
        if (item.separator) continue;
        // An action's text may be the title, a tab and the accessory. "Title\tInfo" gives "Title"
        // for section 0 and "Info" from section 1 on.
        EXPECT_EQ(action->text().section(QLatin1Char('\t'), 0, 0), qtText(item.title)) << at;
        EXPECT_EQ(action->isChecked(), item.checked) << at;
        EXPECT_EQ(action->isVisible(), !item.hidden) << at;
        if (!item.hidden) { // hidden actions read as disabled
            EXPECT_EQ(action->isEnabled(), item.enabled) << at;
        }
        if (!item.accessory.empty()) {
            EXPECT_EQ(action->text().section(QLatin1Char('\t'), 1), qtText(item.accessory)) << at;
        }
        if (item.checkBox) {
            // The tick a person sees belongs to a QCheckBox nested in the action's widget. It has
            // a state of its own, so it is compared in addition to the action's.
            auto* box = qobject_cast<const QWidgetAction*>(action)->defaultWidget()->findChild<QCheckBox*>();
            ASSERT_TRUE(box) << at;
            EXPECT_EQ(box->isChecked(), item.checked) << at;
            EXPECT_EQ(box->isEnabled(), item.enabled) << at;
        }
        // Either both sides have a submenu or neither has; being fatal, it also guards the
        // dereference in the recursive call.
        ASSERT_EQ(action->menu() != nullptr, item.submenu != nullptr) << at;
        if (item.submenu) expectMatches(view, *action->menu(), *item.submenu, at);
    }
}

class TrayMenuViewTest : public ::testing::Test {
protected:
    void SetUp() override { tavik::test_support::ensureQtApplication(); }
    // Qt events run first, then the fixture's main queue. Objects given to deleteLater() are
    // removed explicitly at the end, since processEvents() without a running event loop leaves
    // them alive.
    void turn(TrayFixture& t) {
        QCoreApplication::processEvents();
        t.f.main->runUntilIdle();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
};

TEST_F(TrayMenuViewTest, ActionsFollowTheItemsAndTopLevelRowsAreDrawnByTheirRows) {
    TrayFixture t([](AppPreferences& p) {
        p.configuration.source = TavikServices::CaptureSourceKind::microphone;
        p.configuration.backend = TavikServices::RecognitionBackend::cloud;
        p.configuration.candidates = {"en", "zh"};
    });
    // Answering false must leave the update row in the menu with its action disabled, which the
    // last expectation of this test reads.
    t.canCheckForUpdates = [] { return false; };
    t.make();
    TrayMenuView view(t.tray);
    expectMatches(view, *view.menu(), t.tray->menu(), "menu");
    for (const auto& item : t.tray->menu().items) {
        if (item->separator) continue;
        auto* action = qobject_cast<QWidgetAction*>(view.action(*item));
        ASSERT_TRUE(action) << item->title;
        auto* row = dynamic_cast<TrayMenuRowWidget*>(action->defaultWidget());
        ASSERT_TRUE(row) << item->title;
        EXPECT_EQ(row->row(), item->row);
        // The model's row width may be fractional and is rounded up to whole pixels: 240.25 is
        // expected as 241.
        EXPECT_EQ(row->sizeHint().width(), static_cast<int>(std::ceil(t.tray->rowWidth())));
    }
    EXPECT_FALSE(view.action(*t.top(TrayMenuEntry::checkForUpdates))->isEnabled());
}

TEST_F(TrayMenuViewTest, TriggeringAnActionReachesTheModelAndTheMenuFollows) {
    TrayFixture t;
    t.make();
    TrayMenuView view(t.tray);
    t.model->didChange = [&](DesktopModel::Change) { t.tray->refresh(); }; // as the desktop does

    // Items are looked up again through t.sub and t.top for each step, because a refresh after the
    // previous one may have replaced them.
    view.action(*t.sub(TrayMenuEntry::source, englishText("source.microphone")))->trigger();
    turn(t);
    EXPECT_EQ(t.model->preferences().configuration.source, TavikServices::CaptureSourceKind::microphone);
    ASSERT_TRUE(t.tray->item(TrayMenuEntry::microphone));
    expectMatches(view, *view.menu(), t.tray->menu(), "after the source change");

    view.action(*t.sub(TrayMenuEntry::captions, englishText("captions.original")))->trigger();
    turn(t);
    EXPECT_EQ(t.model->preferences().appearance.mode, "original");
    EXPECT_TRUE(view.action(*t.sub(TrayMenuEntry::captions, englishText("captions.original")))->isChecked());

    view.action(*t.top(TrayMenuEntry::quit))->trigger();
    // Compares the whole list, so it also shows that the two earlier triggers recorded no call.
    EXPECT_EQ(t.calls, std::vector<std::string>{"quit"});
    // The callback refers to the local fixture, so it is removed before the fixture goes out of
    // scope.
    t.model->didChange = nullptr;
}

// A status-notifier host renders the menu itself and reports a click on a check-box row as the
// action's trigger.
TEST_F(TrayMenuViewTest, TriggeringACheckBoxRowTogglesIt) {
    TrayFixture t([](AppPreferences& p) { p.configuration.candidates = {"en-US", "zh-CN"}; });
    t.make();
    TrayMenuView view(t.tray);
    t.open();
    const auto french = t.sub(TrayMenuEntry::recognitionAutomatic, languageDisplayName("fr-FR", false, DesktopLocalization::english()));
    ASSERT_TRUE(french->checkBox);
    // Three triggers take the box from off to on, off and on again. The odd count leaves French
    // ticked, so closing the menu must append fr-FR to the two stored candidates.
    view.action(*french)->trigger();
    EXPECT_TRUE(french->checked);
    view.action(*french)->trigger();
    EXPECT_FALSE(french->checked);
    view.action(*french)->trigger();
    t.close();
    EXPECT_EQ(t.model->preferences().configuration.candidates, (std::vector<std::string>{"en-US", "zh-CN", "fr-FR"}));
}

// A status-notifier host reports a click as the action's trigger and may leave the menu open: the
// single choices of a submenu keep one tick, also on the row that was ticked already.
TEST_F(TrayMenuViewTest, PickingATickedChoiceAgainKeepsItsTick) {
    TrayFixture t;
    t.make();
    TrayMenuView view(t.tray);
    t.open();
    struct Case {
        TrayMenuEntry submenu;
        std::string other; // another choice of the same submenu
    };
    const Case cases[] = {
        {TrayMenuEntry::source, englishText("source.microphone")},
        {TrayMenuEntry::recognitionEngine, "Soniox"},
        {TrayMenuEntry::captions, englishText("captions.original")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(titleKey(c.submenu));
        std::shared_ptr<TrayMenuItem> ticked;
        // Finds the choice ticked by default; the assertion below stops the test if the submenu
        // has none.
        for (const auto& item : t.top(c.submenu)->submenu->items)
            if (item->checked) ticked = item;
        ASSERT_TRUE(ticked);
        QAction* tickedAction = view.action(*ticked);
        // A checkable QAction outside an exclusive group flips on each trigger, which would clear
        // the tick here. The state is checked after both triggers because two flips would cancel
        // out.
        tickedAction->trigger();
        EXPECT_TRUE(tickedAction->isChecked());
        tickedAction->trigger();
        EXPECT_TRUE(tickedAction->isChecked());
        QAction* otherAction = view.action(*t.sub(c.submenu, c.other));
        // There is no turn() before the checks: the tick has to move to the other choice within
        // the trigger itself.
        otherAction->trigger();
        EXPECT_TRUE(otherAction->isChecked());
        EXPECT_FALSE(tickedAction->isChecked());
    }
    t.close();
}

TEST_F(TrayMenuViewTest, OpenMenuUpdatesInPlaceAndIsRebuiltAfterItCloses) {
    TrayFixture t([](AppPreferences& p) { p.configuration.candidates = {"en-US", "zh-CN"}; });
    t.make();
    TrayMenuView view(t.tray);
    // popup() returns at once, unlike exec(), so the test can go on working while the menu is open
    // and tracked.
    view.menu()->popup(QPoint(10, 10));
    ASSERT_TRUE(t.tray->tracking());
    // Kept to prove later that a refresh of the open menu changes this action instead of replacing
    // it.
    QAction* primary = view.action(*t.top(TrayMenuEntry::primary));
    const auto french = t.sub(TrayMenuEntry::recognitionAutomatic, languageDisplayName("fr-FR", false, DesktopLocalization::english()));
    auto* box = qobject_cast<QWidgetAction*>(view.action(*french))->defaultWidget()->findChild<QCheckBox*>();
    ASSERT_TRUE(box);

    box->click(); // a candidate box edits the draft and leaves the menu open
    EXPECT_TRUE(box->isChecked());
    EXPECT_TRUE(view.menu()->isVisible());
    // The stored candidates are still the original two, although the box is already ticked.
    EXPECT_EQ(t.model->preferences().configuration.candidates, (std::vector<std::string>{"en-US", "zh-CN"}));

    t.model->start(false); // from a shortcut, while the menu stays open
    turn(t);
    ASSERT_TRUE(t.tray->tracking());
    t.tray->refresh();
    EXPECT_EQ(view.action(*t.top(TrayMenuEntry::primary)), primary); // the same action, retitled
    EXPECT_NE(primary->text(), qtText(englishText("action.start")));

    // Closing ends the tracking and commits the draft. The rebuild that follows may replace the
    // actions, so primary and box are not used from here on.
    view.menu()->hide();
    EXPECT_FALSE(t.tray->tracking());
    turn(t);
    EXPECT_EQ(t.model->preferences().configuration.candidates, (std::vector<std::string>{"en-US", "zh-CN", "fr-FR"}));
    expectMatches(view, *view.menu(), t.tray->menu(), "rebuilt");
}

TEST_F(TrayMenuViewTest, StatusItemCarriesTheMenuAndLeavesAtShutDown) {
    TrayFixture t;
    t.make();
    TrayStatusItem item(t.tray);
    EXPECT_EQ(item.icon().contextMenu(), item.view().menu());
    // QIcon has no equality operator, so both icons are rendered at the same size and their images
    // compared.
    EXPECT_EQ(item.icon().icon().pixmap(32).toImage(), applicationIcon().pixmap(32).toImage());
    item.remove();
    EXPECT_FALSE(item.icon().isVisible());
}

} // namespace
} // namespace TavikDesktop
