/*
 * Drives the TrayStatusWindow, which shows the tray's menu as rows of an ordinary window, with
 * mouse clicks and key presses. Each test fills a TrayFixture with make(), builds the window on
 * t.tray and calls present() before sending input. Clicks and keys go to the window, and their
 * effect is read from the model, the recorded calls or the tray's items. turn() drains the
 * fixture's main queue so that refreshes and rebuilt rows are in place before they are checked.
 */
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QMenu>
#include <QTest>

#include "settings/ApplicationIcon.hpp"
#include "EventLoopWait.hpp"
#include "tray/TrayStatusWindow.hpp"
#include "TrayTestSupport.hpp"
#include "test_support/QtApplication.hpp"

namespace TavikDesktop {
namespace {

using support::englishText;
using support::TrayFixture;

class TrayStatusWindowTest : public ::testing::Test {
protected:
    void SetUp() override { tavik::test_support::ensureQtApplication(); }
    static void turn(TrayFixture& t) { support::drain(*t.f.main); }
    // Sends the click to the window itself at the centre of the row, so the window has to find the
    // row under that point. geometry() is relative to the row's parent, hence the point is right
    // only while that parent shares the window's origin. A missing row ends just this helper, and
    // the calling test continues.
    static void click(TrayStatusWindow& window, const TrayMenuItem& item) {
        QWidget* row = window.row(item);
        ASSERT_TRUE(row) << item.title;
        QTest::mouseClick(&window, Qt::LeftButton, Qt::NoModifier, row->geometry().center());
    }
};

TEST_F(TrayStatusWindowTest, ShowsTheMenusRowsAndStartsCaptionsFromItsFirstRow) {
    TrayFixture t;
    t.make();
    TrayStatusWindow window(t.tray);
    // Connects model changes to the tray, so that starting captions retitles the first row without
    // an explicit refresh in the test.
    t.model->didChange = [&](DesktopModel::Change) { t.tray->refresh(); }; // as the desktop does
    window.present();
    EXPECT_EQ(window.windowTitle(), QStringLiteral("Tavik"));
    for (const auto& item : t.tray->menu().items) EXPECT_TRUE(window.row(*item)) << item->title;

    click(window, *t.top(TrayMenuEntry::primary));
    turn(t);
    EXPECT_NE(t.model->state(), DesktopState::idle);
    EXPECT_NE(t.top(TrayMenuEntry::primary)->title, englishText("action.start"));

    // A row with a submenu opens it beside the row; the menu is held still while it is open.
    click(window, *t.top(TrayMenuEntry::captions));
    // This pointer is still used after the trigger below, which works because the menu is not
    // rebuilt while it is tracked.
    QMenu* captions = window.view().action(*t.top(TrayMenuEntry::captions))->menu();
    ASSERT_TRUE(captions);
    EXPECT_TRUE(captions->isVisible());
    EXPECT_TRUE(t.tray->tracking());
    window.view().action(*t.sub(TrayMenuEntry::captions, englishText("captions.original")))->trigger();
    // trigger() does not close a menu the way a click would, so it is hidden by hand. That ends
    // the tracking, and the following turn lets the postponed rebuild happen.
    captions->hide();
    turn(t);
    EXPECT_FALSE(t.tray->tracking());
    EXPECT_EQ(t.model->preferences().appearance.mode, "original");
    EXPECT_TRUE(window.row(*t.top(TrayMenuEntry::captions))); // the rebuilt menu's rows
    t.model->didChange = nullptr;
}

TEST_F(TrayStatusWindowTest, KeysWorkTheRowsQuitAndOpenTheSettings) {
    TrayFixture t;
    t.make();
    TrayStatusWindow window(t.tray);
    window.present();
    // Keyboard focus and window shortcuts depend on the window being active, so key presses sent
    // before activation could be lost.
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
    struct Case {
        QKeyCombination key;
        std::vector<std::string> calls;
    };
    const Case cases[] = {
        {Qt::CTRL | Qt::Key_Q, {"quit"}},
        {Qt::CTRL | Qt::Key_Comma, {"settings"}},
    };
    for (const auto& c : cases) {
        // Each case is compared with the full list of calls, so the calls of the case before must
        // be gone.
        t.calls.clear();
        QTest::keyClick(&window, c.key.key(), c.key.keyboardModifiers());
        EXPECT_EQ(t.calls, c.calls);
    }
    // Up from nowhere reaches the last row, quit; Return performs it.
    t.calls.clear();
    QTest::keyClick(&window, Qt::Key_Up);
    QTest::keyClick(&window, Qt::Key_Return);
    EXPECT_EQ(t.calls, std::vector<std::string>{"quit"});
}

TEST_F(TrayStatusWindowTest, AnIssueIsReadInRowsUnderTheStatusLineUntilItClears) {
    // Capturing both sources is what makes start() fail below and gives the test its notice.
    TrayFixture t([](AppPreferences& p) { p.configuration.source = TavikServices::CaptureSourceKind::both; });
    t.make();
    TrayStatusWindow window(t.tray);
    window.present();
    // Moved against the work area's right edge.
    const QRect area = window.screen()->availableGeometry();
    // QRect::right() is the last pixel inside, so one is added to get the edge. For an area from 0
    // with width 800, right() is 799, and a frame 300 wide is moved to x = 500, covering 500 to
    // 799. Any growth to the right would now leave the work area.
    window.move(area.right() + 1 - window.frameGeometry().width(), area.top());
    turn(t);
    // The width before the issue appears, which must be the same afterwards.
    const int narrower = window.width();
    t.model->start(false); // refused: one source at a time
    t.tray->refresh();
    ASSERT_TRUE(t.model->notice());
    const auto sentence = t.model->notice()->message(DesktopLocalization::english());
    std::string shown;
    // entries() and menu().items run in parallel, so the index of an issue entry also finds its
    // item. One sentence may take several such rows.
    for (std::size_t i = 0; i < t.tray->entries().size(); ++i) {
        if (t.tray->entries()[i] != TrayMenuEntry::issue) continue;
        const auto& item = *t.tray->menu().items[i];
        ASSERT_TRUE(window.row(item));
        EXPECT_LE(item.row->preferredWidth(), t.tray->rowWidth()) << item.title;
        // Joins the rows with single spaces: "one source" and "at a time" become "one source at a
        // time". The result equals the sentence only if wrapping breaks at spaces and drops no
        // word.
        shown += (shown.empty() ? "" : " ") + item.title;
    }
    EXPECT_EQ(shown, sentence);
    // The rows came with the tray's refresh; the window is told of the issue separately, and its
    // icon is expected to differ from the plain one until showIssue gets nullopt.
    window.showIssue(sentence);
    // As wide as before (the sentence wraps within the rows' width), the window keeps inside the work area.
    turn(t);
    EXPECT_EQ(window.width(), narrower);
    EXPECT_GT(t.tray->entries().size(), 3u);
    EXPECT_TRUE(area.contains(window.frameGeometry())) << "window " << window.frameGeometry().x() << "," << window.frameGeometry().y()
                                                       << " " << window.frameGeometry().width() << "x"
                                                       << window.frameGeometry().height();
    EXPECT_NE(window.windowIcon().pixmap(32).toImage(), applicationIcon().pixmap(32).toImage());

    // A copy is edited and applied as a whole. With a single source the next start() is accepted,
    // and the refresh must then remove the issue rows.
    auto preferences = t.model->preferences();
    preferences.configuration.source = TavikServices::CaptureSourceKind::system;
    ASSERT_TRUE(t.model->applyPreferences(preferences));
    t.model->start(false);
    t.tray->refresh();
    EXPECT_EQ(t.tray->item(TrayMenuEntry::issue), nullptr);
    window.showIssue(std::nullopt);
    EXPECT_EQ(window.windowIcon().pixmap(32).toImage(), applicationIcon().pixmap(32).toImage());
}


// Without a tray the window is the menu: shown again, or opening a submenu, it lists what the
// machine has now, as the status menu does when it opens.
TEST_F(TrayStatusWindowTest, ShowingItOrOpeningASubmenuListsWhatTheMachineHasNow) {
    struct Case {
        const char* name;
        SourceChoice source;
        TrayMenuEntry row;
    };
    const Case cases[] = {
        {"a microphone plugged in", SourceChoice::microphone, TrayMenuEntry::microphone},
        {"a program started", SourceChoice::application, TrayMenuEntry::application},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TrayFixture t([&](AppPreferences& p) {
            // Only the microphone case changes the source; the other names a chosen program and
            // leaves the source at the fixture's default.
            if (c.source == SourceChoice::microphone) p.configuration.source = TavikServices::CaptureSourceKind::microphone;
            else p.configuration.applicationExecutable = "/usr/bin/player";
        });
        t.running = {RunningProgram{"/usr/bin/player", "Player", std::nullopt}};
        t.make();
        TrayStatusWindow window(t.tray);
        t.model->didChange = [&](DesktopModel::Change) { t.tray->refresh(); };
        window.present();
        turn(t);
        const std::string added = c.source == SourceChoice::microphone ? "Studio microphone" : "Editor";
        // The device or program is added after the window is shown and without telling the model
        // or the tray, so only opening the submenu can bring it into the list.
        if (c.source == SourceChoice::microphone) t.devices.push_back({3, added, "usb-studio"});
        else t.running.push_back(RunningProgram{"/usr/bin/editor", added, std::nullopt});

        click(window, *t.top(c.row));
        turn(t);
        // Looked up after the click and the turn, since listing the machine anew may have replaced
        // the row's item and its menu.
        QMenu* submenu = window.view().action(*t.top(c.row))->menu();
        ASSERT_TRUE(submenu);
        EXPECT_TRUE(submenu->isVisible());
        QStringList titles;
        for (auto* action : submenu->actions()) titles.push_back(action->text());
        EXPECT_TRUE(titles.contains(QString::fromStdString(added))) << titles.join(", ").toStdString();
        submenu->hide();
        turn(t);

        // Gone again, and the window shown anew: the list follows.
        if (c.source == SourceChoice::microphone) t.devices.pop_back();
        else t.running.pop_back();
        // Removing the entry announces nothing either; hiding and presenting the window is what
        // must make it read the list again.
        window.hide();
        window.present();
        turn(t);
        const auto& items = t.top(c.row)->submenu->items;
        // Reads the tray's items instead of the submenu's actions, as the submenu is closed by
        // now.
        EXPECT_TRUE(std::none_of(items.begin(), items.end(), [&](const auto& item) { return item->title == added; }));
        t.model->didChange = nullptr;
    }
}

} // namespace
} // namespace TavikDesktop
