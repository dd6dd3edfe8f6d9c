/*
 * Tests the whole settings window: its toolbar and page switching, its size, the captions controls
 * and their saving, the preview, keyboard handling, shortcut recording and closing.
 * `WindowFixture` puts the window over a desktop model on a main loop that the tests run by hand,
 * so waits and delayed saves happen when a test advances the loop. Input enters through widgets
 * found on the current page, and results are read from the model, the store or the view. The
 * fixture forwards model changes to the view; other changes have to be passed on by the test
 * itself.
 */
#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QScrollArea>
#include <QSlider>
#include <QTest>
#include <QToolBar>


#include "updates/AboutPane.hpp"
#include "settings/CaptionPreviewLink.hpp"
#include "settings/CaptionsPageWidget.hpp"
#include <nlohmann/json.hpp>

#include "AnotherProgram.hpp"
#include "DesktopModelTestSupport.hpp"
#include "EventLoopWait.hpp"
#include "settings/NumericPresetWidget.hpp"
#include "settings/PreviewHoldButton.hpp"
#include "settings/SettingsBlockWidgets.hpp"
#include "settings/SettingsPages.hpp"
#include "settings/SettingsWindow.hpp"
#include "shortcuts/ShortcutRecorderWidget.hpp"
#include "ShortcutTestSupport.hpp"
#include "common/WidgetText.hpp"
#include "test_support/QtApplication.hpp"
#include "test_support/TemporaryFolder.hpp"

namespace TavikDesktop {
namespace {

// A settings window over a desktop model on a manual main loop, with hot keys in memory and the
// standard pages; the model's changes reach the window as the desktop passes them on.
struct WindowFixture {
    // Owns the main loop and the store used by the members below, so it is declared first and
    // destroyed last.
    support::ModelFixture f;
    std::shared_ptr<DesktopModel> model;
    std::shared_ptr<testing::FakeFacility> facility = std::make_shared<testing::FakeFacility>();
    std::shared_ptr<DesktopShortcuts> shortcuts;
    // May be empty; the window is then given no login item.
    std::function<std::shared_ptr<LoginItemController>()> makeLoginItem;
    std::unique_ptr<SettingsWindow> window;
    // Counts calls of the window's quit command; `settingsOpened` does the same for the command
    // that opens the settings.
    int quits = 0;
    int settingsOpened = 0;

    // `ready` readies the model's fixture (its store, say) before the model is made.
    explicit WindowFixture(SettingsPage page = SettingsPage::general,
                           std::function<std::shared_ptr<LoginItemController>()> login = {},
                           const std::function<void(support::ModelFixture&)>& ready = {})
        : makeLoginItem(std::move(login)) {
        // Comes before any window or widget is made, as Qt needs its application object first.
        tavik::test_support::ensureQtApplication();
        // Runs before `f.make()`, so a store put in place here is the one the model loads from.
        if (ready) ready(f);
        model = f.make();
        shortcuts = DesktopShortcuts::make("tavik", facility, f.main);
        shortcuts->start([](ShortcutAction) {}); // listening from start-up on, as the desktop does
        SettingsWindow::Setup setup{f.main, model, shortcuts, [this] {
                                        return makeLoginItem ? makeLoginItem() : nullptr;
                                    }};
        setup.sources.background = f.main;
        setup.page = page;
        setup.pages = standardSettingsPages();
        setup.menuKeys = {[this] { ++quits; }, [this] { ++settingsOpened; }};
        window = std::make_unique<SettingsWindow>(std::move(setup));
        window->setReduceMotion(true);
        // The window may already be gone when the model reports a change, which is why it is
        // checked each time. `reset()` in the destructor empties the pointer before it deletes the
        // window, so a change made during that deletion is ignored too.
        model->didChange = [this](DesktopModel::Change) {
            if (window) window->view().modelDidChange();
        };
        window->move(40, 30);
        window->show();
        // A constructor cannot use GoogleTest's fatal assertions, as they return from the
        // function. A failure is therefore recorded here and the test goes on.
        EXPECT_TRUE(support::waitFor(*f.main, [this] { return support::laidOut(*window); })) << "the window did not open laid out";
    }
    // Closes the window before deleting it, so that the work tied to closing runs while the model
    // and shortcuts still exist. The loop is then run to finish what was posted meanwhile.
    ~WindowFixture() {
        if (window) window->close();
        window.reset();
        f.main->runUntilIdle();
    }
    // Waits until the page is shown, so callers can measure or search it at once. Pointers from
    // `find()` belong to the page that was current and should be fetched again after a switch.
    void select(SettingsPage page) { EXPECT_TRUE(support::showPage(*f.main, *window, page)) << "the page did not show"; }
    // Searches the current page only. Without a name the type alone decides, and null means that
    // there is no such child.
    template <class T> T* find(const QString& name = {}) const { return window->pageWidget()->findChild<T*>(name); }
};

TEST(SettingsWindow, OpensOnTheRememberedPageWithFiveToolbarPagesAndNoModelsPage) {
    WindowFixture w;
    auto* toolbar = w.window->findChild<QToolBar*>();
    ASSERT_NE(toolbar, nullptr);
    QStringList pages;
    // The actions carry their page's name as object name, which makes the comparison independent
    // of the interface language and also fixes the order.
    for (QAction* action : toolbar->actions()) pages << action->objectName();
    EXPECT_EQ(pages, (QStringList{"general", "languages", "captions", "shortcuts", "about"}));
    EXPECT_EQ(w.window->navigation().page(), SettingsPage::general);
    EXPECT_TRUE(w.window->pageAction(SettingsPage::general)->isChecked());
    EXPECT_FALSE(w.window->contentHidden());
    EXPECT_FALSE(w.window->navigation().isTransitioning());
    EXPECT_EQ(w.window->pageAction(SettingsPage::models), nullptr);
    EXPECT_EQ(w.window->windowTitle(), localizedQtText("settings.title", w.window->view().localization()));

    // A second window beside the first: the page it is given at set-up, not the default one, has
    // to be the checked one.
    WindowFixture reopened(SettingsPage::about);
    EXPECT_TRUE(reopened.window->pageAction(SettingsPage::about)->isChecked());
    EXPECT_NE(reopened.find<QLabel>("aboutBuild"), nullptr);
}

TEST(SettingsWindow, SwitchingPagesTakesTheNewPagesHeightWithTheTopEdgeFixed) {
    WindowFixture w;
    const QRect opened = w.window->geometry();
    // The height of everything around the scroll area. It is the same on each page, so a page's
    // window height must be its content height plus this.
    const int chrome = opened.height() - w.window->scrollArea()->height();
    EXPECT_EQ(w.window->scrollArea()->height(), w.window->measuredContentHeight());

    // Starts from the general page and ends on it again, so the window has to shrink and grow back
    // without drifting.
    for (SettingsPage page : {SettingsPage::shortcuts, SettingsPage::about, SettingsPage::general}) {
        SCOPED_TRACE(std::string(settingsPageRaw(page)));
        w.select(page);
        const QRect now = w.window->geometry();
        EXPECT_EQ(now.top(), opened.top());
        EXPECT_EQ(now.left(), opened.left());
        EXPECT_EQ(now.width(), opened.width());
        EXPECT_EQ(now.height(), w.window->measuredContentHeight() + chrome);
        EXPECT_FALSE(w.window->contentHidden());
    }
    // The comma expression first shows the page and then reads the height, so each number belongs
    // to its own page. Different heights show that the window really follows its content.
    const int about = (w.select(SettingsPage::about), w.window->height());
    const int shortcuts = (w.select(SettingsPage::shortcuts), w.window->height());
    EXPECT_NE(about, shortcuts);

    // A page taller than the work area leaves the window inside it and scrolls.
    w.select(SettingsPage::captions);
    const QRect area = w.window->screen()->availableGeometry();
    EXPECT_LE(w.window->geometry().bottom(), area.bottom());
    // Which case applies depends on the screen: a page that scrolls fills the work area's height,
    // one that fits leaves the top edge where it was.
    if (w.window->sizer()->contentScrolls()) EXPECT_EQ(w.window->height(), area.height());
    else EXPECT_EQ(w.window->geometry().top(), opened.top());
}

// A drag of the opacity slider writes the stored preferences at most once per 250 ms, and its last
// value always; the captions follow every step.
TEST(SettingsWindow, OpacitySliderWritesAreCoalesced) {
    WindowFixture w(SettingsPage::captions);
    auto* slider = w.find<QSlider>("opacity");
    ASSERT_TRUE(slider);
    // Loads the preferences anew from the store, so it sees what was written and not what the
    // model holds in memory.
    const auto stored = [&] { return PreferencesDocument(*w.f.store, AppPreferences::defaults("/tmp/tavik-models"), {}).load().appearance.opacity; };
    const std::size_t before = w.f.store->writes();
    for (int step = 0; step < 20; ++step) { // a step every 20 ms for 400 ms
        // The slider counts in thousandths: the steps go from 300 to 490, which is 0.30 to 0.49.
        // The model must have each value at once, even when the store does not yet.
        slider->setValue(300 + 10 * step);
        EXPECT_DOUBLE_EQ(w.model->preferences().appearance.opacity, (300 + 10 * step) / 1000.0);
        w.f.advance(std::chrono::milliseconds(20));
    }
    // Passes one more full interval so that the write still waiting is made; the stored value must
    // then be the last step's, 0.49.
    w.f.advance(std::chrono::milliseconds(250));
    EXPECT_LE(w.f.store->writes() - before, 3u); // at 0, 250 and 500 ms
    EXPECT_DOUBLE_EQ(stored(), 0.49);

    // A single step after a quiet spell is written at once.
    w.f.advance(std::chrono::seconds(1));
    slider->setValue(600);
    // Read without advancing the clock after the step: with no recent write to wait for, the value
    // must be in the store already.
    EXPECT_DOUBLE_EQ(stored(), 0.6);
}

TEST(SettingsWindow, CaptionControlsEditTheStoredPreferencesAndShowTheirValues) {
    WindowFixture w(SettingsPage::captions);
    auto* slider = w.find<QSlider>("opacity");
    auto* percent = w.find<QLabel>("opacityPercent");
    ASSERT_TRUE(slider && percent);
    EXPECT_EQ(percent->text(), QStringLiteral("65%"));
    slider->setValue(450);
    EXPECT_DOUBLE_EQ(w.model->preferences().appearance.opacity, 0.45);
    EXPECT_EQ(percent->text(), QStringLiteral("45%"));
    // 0.125 is 12.5 percent and is shown as 13%, so halves round up. The edit comes through the
    // view, which also shows that the label follows changes not made with the slider.
    w.window->view().edit([](AppPreferences& p) { p.appearance.opacity = 0.125; });
    EXPECT_EQ(percent->text(), QStringLiteral("13%"));

    auto* size = w.find<FontSizeWidget>("originalFontSize");
    ASSERT_NE(size, nullptr);
    QComboBox* menu = size->control()->menu();
    EXPECT_EQ(menu->count(), 11);
    EXPECT_EQ(menu->currentText(), QStringLiteral("18"));
    w.window->view().edit([](AppPreferences& p) { p.appearance.originalFontSize = 22; });
    // A size that is not among the 11 presets is added as a twelfth entry in its sorted place: 22
    // lands at index 5, between 20 and 24.
    ASSERT_EQ(menu->count(), 12);
    EXPECT_EQ(menu->itemText(5), QStringLiteral("22"));
    EXPECT_EQ(menu->itemText(4), QStringLiteral("20"));
    EXPECT_EQ(menu->itemText(6), QStringLiteral("24"));
    w.window->view().edit([](AppPreferences& p) { p.appearance.originalFontSize = 17.9; });
    // 17.9 is shown as 17: the fraction is dropped, not rounded.
    EXPECT_EQ(menu->currentText(), QStringLiteral("17"));
    // Emits the signal a user's choice would; setting the current index from code does not emit
    // `activated`.
    menu->activated(menu->findText(QStringLiteral("18")));
    EXPECT_EQ(w.model->preferences().appearance.originalFontSize, std::optional(18.0));

    // A change made elsewhere shows at once.
    CaptionAppearance appearance = w.model->preferences().appearance;
    appearance.mousePassthrough = true;
    w.model->applyAppearance(appearance);
    EXPECT_TRUE(w.find<SettingsSwitch>("mousePassthrough")->isChecked());
}

// The window open beside another program that saves the settings folder: what the other saved
// shows in the window and stays when the window's controls save their own change.
TEST(SettingsWindow, WhatAnotherProgramSavesShowsInTheOpenWindowAndStaysThroughItsControls) {
    tavik::test_support::TemporaryFolder folder("tavik-window-settings");
    // A real file store, since the test needs a folder that a second process can write to.
    auto store = std::make_shared<tavik::platform::FileSettingsStore>(folder.path().string());
    WindowFixture w(SettingsPage::captions, {}, [&](support::ModelFixture& f) { f.settings = store; });
    // Parses the file itself, so the check does not depend on what the open model or its store
    // remembers.
    const auto stored = [&] {
        return readPreferences(TavikServices::JSON::parse(tavik::test_support::readFile(folder.path() / "preferences.v1")),
                               AppPreferences::defaults(""));
    };
    // Starts from the file as it stands and changes three fields, so the other program's save
    // differs from the window's state in those fields only.
    auto theirs = nlohmann::ordered_json::parse(tavik::test_support::readFile(folder.path() / "preferences.v1"));
    theirs["cachePath"] = "/elsewhere/models";
    theirs["microphoneUID"] = "usb-9";
    theirs["appearance"]["mousePassthrough"] = true;
    support::saveInAnotherProcess(folder.path(), theirs.dump());
    // The switch turning on is the sign that the outside save has reached the window. The slider
    // must not move earlier, or the test would not show a save on top of the other's values.
    ASSERT_TRUE(w.f.runUntil([&] { return w.find<SettingsSwitch>("mousePassthrough")->isChecked(); }));

    w.find<QSlider>("opacity")->setValue(450);
    w.f.advance(DesktopModel::saveInterval); // the slider's coalesced save
    const AppPreferences now = stored();
    // The new opacity and the three foreign values have to stand side by side: a save that wrote
    // back the preferences from start-up would lose the latter.
    EXPECT_DOUBLE_EQ(now.appearance.opacity, 0.45);
    EXPECT_TRUE(now.appearance.mousePassthrough);
    EXPECT_EQ(now.cachePath, "/elsewhere/models");
    EXPECT_EQ(now.microphoneUID, "usb-9");
    EXPECT_EQ(w.model->preferences().cachePath, "/elsewhere/models");
}

TEST(SettingsWindow, HoldingThePreviewButtonRunsOnePreviewPerHold) {
    WindowFixture w(SettingsPage::captions);
    auto* hold = w.find<PreviewHoldButton>();
    ASSERT_NE(hold, nullptr);
    // Each hold raises the revision by two, one for the beginning and one for the end. Three holds
    // by mouse, by key and by leaving the page give +2, +4 and +6, so a doubled begin or end would
    // show.
    const auto start = w.model->previewRevision();

    QTest::mousePress(hold, Qt::LeftButton);
    EXPECT_TRUE(w.model->previewActive());
    QTest::mousePress(hold, Qt::LeftButton); // pressed again while held: no second begin
    QTest::mouseRelease(hold, Qt::LeftButton);
    EXPECT_FALSE(w.model->previewActive());
    EXPECT_EQ(w.model->previewRevision(), start + 2);

    hold->setFocus();
    QTest::keyPress(hold, Qt::Key_Space);
    QTest::keyPress(hold, Qt::Key_Space, Qt::NoModifier, -1); // repeats come as presses too
    // Built by hand because the event needs its auto-repeat flag set, the last argument. Neither
    // this nor the plain second press may begin another preview or end the present one.
    QKeyEvent repeat(QEvent::KeyPress, Qt::Key_Space, Qt::NoModifier, QString(" "), true);
    QApplication::sendEvent(hold, &repeat);
    EXPECT_TRUE(w.model->previewActive());
    QTest::keyRelease(hold, Qt::Key_Space);
    EXPECT_FALSE(w.model->previewActive());
    EXPECT_EQ(w.model->previewRevision(), start + 4);

    // Leaving the page mid-hold ends it once.
    QTest::mousePress(hold, Qt::LeftButton);
    // No release is sent: the switch itself has to end the hold. Afterwards the test reads only
    // the model, as the button belonged to the page that was left.
    w.select(SettingsPage::about);
    EXPECT_FALSE(w.model->previewActive());
    EXPECT_EQ(w.model->previewRevision(), start + 6);
}

TEST(SettingsWindow, ThePreviewWindowCoversThePreviewAreaWithAHoleForTheButtonAndOnlyOnTheCaptionsPage) {
    tavik::test_support::ensureQtApplication();
    // Declared before the window fixture so that it outlives it; the page works with this window
    // through the pointer set below.
    QWindow preview;
    preview.resize(10, 10);
    int requests = 0;
    // The hook and the window pointer are shared by the whole process and refer to this test's
    // locals, so both are cleared at the end.
    previewRequestHook() = [&] { ++requests; };
    {
        WindowFixture unattached(SettingsPage::captions);
        EXPECT_GE(requests, 1); // no preview window yet: the desktop is asked for one
    }
    previewWindow() = &preview;
    WindowFixture w(SettingsPage::captions);
    auto* area = w.find<CaptionPreviewArea>();
    auto* hold = w.find<PreviewHoldButton>();
    ASSERT_TRUE(area && hold);
    ASSERT_EQ(area->lastPlacement().kind, CaptionPreviewPlacement::Kind::show);
    EXPECT_TRUE(preview.isVisible());
    // The preview is a separate top-level window, so its geometry is compared in screen
    // coordinates with the area it has to cover.
    EXPECT_EQ(preview.geometry(), QRect(area->mapToGlobal(QPoint(0, 0)), area->size()));
    EXPECT_TRUE(preview.flags() & Qt::WindowTransparentForInput);
    // Expressed in the area's coordinates, which are also those of the preview's mask because both
    // rectangles start at the same point.
    const QRect button(hold->mapTo(area, QPoint(0, 0)), hold->size());
    EXPECT_FALSE(preview.mask().contains(button.center()));
    EXPECT_FALSE(preview.mask().contains(button.topLeft() - QPoint(3, 3))); // grown by 4 points
    // A point near the corner stays inside the mask, so the hole is limited to the button's
    // surroundings.
    EXPECT_TRUE(preview.mask().contains(QPoint(5, 5)));

    w.select(SettingsPage::about);
    EXPECT_FALSE(preview.isVisible());
    previewWindow() = nullptr;
    previewRequestHook() = nullptr;
}

TEST(SettingsWindow, TheAboutPageShowsTheApplicationIcon) {
    WindowFixture w(SettingsPage::about);
    auto* icon = w.find<QLabel>("aboutIcon");
    ASSERT_TRUE(icon);
    const QImage image = icon->pixmap().toImage();
    ASSERT_FALSE(image.isNull());
    EXPECT_EQ(image.width(), AboutView::iconSize);
    // Samples the pixel in the middle; an image of the right size that was left transparent would
    // pass the earlier checks.
    EXPECT_GT(qAlpha(image.pixel(image.width() / 2, image.height() / 2)), 200); // the panel's middle is opaque
}

TEST(SettingsWindow, KeysInTheWindowTurnKeyboardNavigationOnAndClicksTurnItOff) {
    WindowFixture w(SettingsPage::about);
    QWidget* inside = w.window->pageWidget();
    QWidget elsewhere;
    elsewhere.show();
    SettingsView& view = w.window->view();
    struct Step {
        const char* name;
        std::function<void()> input;
        bool keyboard;
    };
    // The steps build on one another, as the view's state is not reset between them. After "click"
    // the value is false and must stay so through the shortcut and the key in the other window;
    // "space" makes it true, and a click in the other window must not clear it. Changing the order
    // changes the expected values.
    const std::vector<Step> steps = {
        {"tab", [&] { QTest::keyClick(inside, Qt::Key_Tab); }, true},
        {"click", [&] { QTest::mouseClick(inside, Qt::LeftButton); }, false},
        {"control shortcut", [&] { QTest::keyClick(inside, Qt::Key_Comma, Qt::ControlModifier); }, false},
        {"key in another window", [&] { QTest::keyClick(&elsewhere, Qt::Key_Tab); }, false},
        {"space", [&] { QTest::keyClick(inside, Qt::Key_Space); }, true},
        {"click in another window", [&] { QTest::mouseClick(&elsewhere, Qt::LeftButton); }, true},
    };
    for (const Step& step : steps) {
        step.input();
        EXPECT_EQ(view.keyboardNavigation(), step.keyboard) << step.name;
    }
}

TEST(SettingsWindow, ControlQQuitsAndControlCommaOpensTheSettingsFromAnyPage) {
    struct Case {
        SettingsPage page;
        Qt::Key key;
        int quits, opened;
    };
    // A new window for each case starts both counters at zero, so each case also shows that the
    // other command did not run.
    for (const Case& c : {Case{SettingsPage::general, Qt::Key_Q, 1, 0}, Case{SettingsPage::captions, Qt::Key_Comma, 0, 1},
                          Case{SettingsPage::shortcuts, Qt::Key_Q, 1, 0}}) {
        SCOPED_TRACE(std::string(settingsPageRaw(c.page)));
        WindowFixture w(c.page);
        w.window->activateWindow();
        // Qt delivers window shortcuts only while the window is active, so the key must wait for
        // the activation.
        ASSERT_TRUE(QTest::qWaitForWindowActive(w.window.get()));
        QTest::keyClick(w.window->pageWidget(), c.key, Qt::ControlModifier);
        EXPECT_EQ(w.quits, c.quits);
        EXPECT_EQ(w.settingsOpened, c.opened);
    }
}

TEST(SettingsWindow, RefusedRecordingsAlertAndThePageShowsOnlyTheRegistrysOwnError) {
    WindowFixture w(SettingsPage::shortcuts);
    auto recorders = w.window->pageWidget()->findChildren<ShortcutRecorderWidget*>();
    ASSERT_EQ(recorders.size(), 4);
    ShortcutRecorderWidget* transcription = recorders[0];
    auto* error = w.find<QLabel>("shortcutsError");
    ASSERT_NE(error, nullptr);

    transcription->recordButton()->click();
    EXPECT_TRUE(transcription->recorder().recording());
    EXPECT_TRUE(w.shortcuts->isRecording());
    // The refusal goes to the recorder's own alert. The page's error label must stay hidden and
    // the action must stay without a shortcut.
    QTest::keyClick(transcription, Qt::Key_T); // no modifier: refused
    ASSERT_NE(transcription->alert(), nullptr);
    EXPECT_EQ(transcription->alert()->informativeText(),
              localizedQtText("shortcuts.modifiers_required", w.window->view().localization()));
    EXPECT_FALSE(error->isVisibleTo(w.window.get()));
    EXPECT_FALSE(w.shortcuts->shortcut(ShortcutAction::transcription));
    transcription->alert()->close();

    transcription->recordButton()->click();
    // The same key with Control and Alt is accepted; the button then shows the combination in
    // place of its prompt.
    QTest::keyClick(transcription, Qt::Key_T, Qt::ControlModifier | Qt::AltModifier);
    EXPECT_EQ(w.shortcuts->shortcut(ShortcutAction::transcription), testing::ctrlAltT);
    EXPECT_EQ(transcription->recordButton()->text(), qtText(combinationText(testing::ctrlAltT)));

    // Accepted by validation but the hot key stays inactive: the registry's message, in red.
    recorders[1]->recordButton()->click();
    QTest::keyClick(recorders[1], Qt::Key_X, Qt::MetaModifier);
    // No alert, because the recorder accepted the combination. The failure comes later from the
    // registration, which is why the next line waits for it.
    EXPECT_EQ(recorders[1]->alert(), nullptr);
    EXPECT_TRUE(support::waitFor(*w.f.main, [&] { return w.shortcuts->error().has_value(); })) << "the hot key was registered";
    // The fixture forwards only the model's changes, and this one belongs to the shortcuts, so the
    // view is told by hand.
    w.window->view().modelDidChange(); // the desktop passes the registry's change on
    ASSERT_TRUE(w.shortcuts->error());
    EXPECT_TRUE(error->isVisibleTo(w.window.get()));
    EXPECT_EQ(error->text(), qtText(*w.shortcuts->error()));
}

TEST(SettingsWindow, ANewInterfaceLanguageRetitlesTheWindowAndRebuildsThePage) {
    WindowFixture w(SettingsPage::captions);
    // A guarded pointer turns null when the old page is deleted. With a plain pointer, a new page
    // at the same address would look like the old one.
    const QPointer<QWidget> before = w.window->pageWidget();
    w.model->setAppLanguage(AppLanguage::simplifiedChinese);
    const DesktopLocalization chinese = w.window->view().localization();
    ASSERT_EQ(chinese, DesktopLocalization::simplifiedChinese());
    w.window->retitle(chinese); // as the desktop does when the language changes
    // Waits for both the new page and its layout, as the button's width is measured below.
    EXPECT_TRUE(support::waitFor(*w.f.main, [&] { return w.window->pageWidget() != before.data() && support::laidOut(*w.window); }));
    EXPECT_EQ(w.window->windowTitle(), localizedQtText("settings.title", chinese));
    EXPECT_EQ(w.window->pageAction(SettingsPage::about)->text(), localizedQtText("settings.about", chinese));
    EXPECT_NE(w.window->pageWidget(), before.data());
    EXPECT_EQ(w.find<PreviewHoldButton>()->text(), localizedQtText("preview.hold", chinese));
    EXPECT_EQ(w.find<PreviewHoldButton>()->width(), 110);
}

TEST(SettingsWindow, ClosingEndsThePreviewDropsTheDraftAndTellsTheDesktop) {
    WindowFixture w(SettingsPage::captions);
    bool closed = false;
    w.window->didClose = [&] { closed = true; };
    // Started through the view without a button being held, so closing the window is the only
    // thing that can end it here.
    w.window->view().beginPreview();
    ASSERT_TRUE(w.model->previewActive());
    w.window->close();
    EXPECT_TRUE(closed);
    EXPECT_FALSE(w.model->previewActive());
    EXPECT_FALSE(w.model->settingsDraft());
    // Closing must leave the remembered page alone, so that the window can open on it the next
    // time.
    EXPECT_EQ(w.window->navigation().page(), SettingsPage::captions);
}

} // namespace
} // namespace TavikDesktop
