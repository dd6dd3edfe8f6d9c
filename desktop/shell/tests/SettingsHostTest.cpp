// The settings window as the desktop hosts it: made on first use, reopened on the remembered page,
// following the model, and taking its draft and preview with it when it closes.

#include <gtest/gtest.h>

#include <QApplication>
#include <QTest>

#include "settings/ApplicationPickerWindow.hpp"
#include "DesktopModelTestSupport.hpp"
#include "EventLoopWait.hpp"
#include "companions/SettingsHost.hpp"
#include "companions/TrayCompanions.hpp"
#include "test_support/QtApplication.hpp"

using namespace TavikDesktop;

namespace {

// Builds a real model, companion set and settings host on a manual main loop, and drives the
// settings window, the application picker and the feedback panel through them. Requests go in
// through the set, which has the host do the work; changes come back through the model's
// didChange, which refreshes the set. Tests call settle() wherever an effect is queued on the
// loop, and read the results from the host, its window or the model.
struct HostFixture {
    support::ModelFixture f;
    std::shared_ptr<DesktopModel> model;
    std::shared_ptr<DesktopCompanionSet> set;
    std::shared_ptr<SettingsHost> host;
    bool reduceMotion = false; // the desktop's rule, as the system would answer it
    int quits = 0;
    int settingsOpened = 0;

    HostFixture() {
        tavik::test_support::ensureQtApplication();
        model = f.make();
        DesktopCompanionSet::Pieces pieces;
        // Keeps a second reference to the host the set receives, so tests can look inside it. The
        // lambdas capture this, so the fixture has to stay where it was built.
        pieces.settings = [this](DesktopCompanionSet& owner) -> std::shared_ptr<SettingsCompanion> {
            SettingsHost::Services services;
            services.makeLoginItem = [] {
                // A login item that reports itself as not registered and whose two actions do
                // nothing, so the tests leave the user's session alone.
                return std::make_shared<LoginItemController>([] { return LoginItemController::Status::notRegistered; },
                                                             [] {}, [] {});
            };
            // Background work goes to the same manual loop, so settle() runs it on the test's
            // thread in a repeatable order.
            services.sources.background = f.main;
            services.applications = DesktopApplications::make(DesktopApplications::Sources{
                [] { return std::vector<DesktopApplications::RunningApplication>{}; }, std::nullopt, {}, "", f.main});
            host = SettingsHost::make(owner, services);
            return host;
        };
        pieces.feedbackPanel = FeedbackPanel::make;
        // Asks the field at each call instead of copying it, so a test can change the rule after
        // the set is made.
        pieces.reduceMotion = [this] { return reduceMotion; };
        set = DesktopCompanionSet::make(model, f.main, pieces);
        DesktopCompanions::Actions actions;
        actions.quit = [this] { ++quits; };
        actions.openSettings = [this] { ++settingsOpened; };
        set->startUp(actions, DesktopLocalization::keys(), false);
        // The desktop refreshes its companions after every change of the model.
        model->didChange = [this](DesktopModel::Change) { set->refresh(DesktopLocalization::keys(), false); };
    }
    ~HostFixture() {
        // A window left open is closed and the loop drained while the model, set and host still
        // exist; the members are destroyed only after this body.
        if (host && host->window()) host->window()->close();
        settle();
    }
    void settle() { support::drain(*f.main); }
};

TEST(SettingsHost, OpeningTwiceShowsOneWindowWhichReopensOnTheRememberedPage) {
    HostFixture h;
    h.set->openSettings();
    ASSERT_TRUE(h.host && h.host->window());
    SettingsWindow* first = h.host->window();
    h.set->openSettings();
    EXPECT_EQ(h.host->window(), first);
    EXPECT_TRUE(first->isVisible());
    EXPECT_EQ(first->navigation().page(), SettingsPage::general);

    first->pageAction(SettingsPage::captions)->trigger();
    // The loop is drained after the page change and again after the close, so both have taken full
    // effect before the host is asked for its window and last page.
    h.settle();
    first->close();
    h.settle();
    EXPECT_EQ(h.host->window(), nullptr);
    EXPECT_EQ(h.host->lastPage(), SettingsPage::captions);

    h.set->openSettings();
    ASSERT_TRUE(h.host->window());
    EXPECT_EQ(h.host->window()->navigation().page(), SettingsPage::captions);
}

TEST(SettingsHost, TheOpenWindowFollowsTheModelAndClosingEndsThePreviewAndTheDraft) {
    HostFixture h;
    h.set->openSettings();
    h.settle();
    SettingsView& view = h.host->window()->view();
    CaptionAppearance appearance = h.model->preferences().appearance;
    appearance.mode = "translation";
    h.model->applyAppearance(appearance); // from the status menu, say
    // No settle() stands in between: the change must travel from didChange through the set's
    // refresh to the open view within the applyAppearance call.
    EXPECT_EQ(view.settings().appearance.mode, "translation");

    view.beginPreview();
    ASSERT_TRUE(h.model->previewActive());
    h.host->window()->close();
    h.settle();
    EXPECT_FALSE(h.model->previewActive());
    EXPECT_FALSE(h.model->settingsDraft());
}

TEST(SettingsHost, TheWindowsMenuKeysAreTheDesktopsQuitAndSettings) {
    HostFixture h;
    h.set->openSettings();
    h.settle();
    SettingsWindow* window = h.host->window();
    window->activateWindow();
    // Qt matches a window's shortcuts only while that window is active, so the key clicks have to
    // wait for the activation.
    ASSERT_TRUE(QTest::qWaitForWindowActive(window));
    QTest::keyClick(window->pageWidget(), Qt::Key_Comma, Qt::ControlModifier);
    EXPECT_EQ(h.settingsOpened, 1);
    QTest::keyClick(window->pageWidget(), Qt::Key_Q, Qt::ControlModifier);
    EXPECT_EQ(h.quits, 1);
}

TEST(SettingsHost, TheSettingsWindowAndTheFeedbackPanelFollowTheDesktopsReduceMotionRule) {
    HostFixture h;
    h.set->openSettings();
    h.settle();
    for (const bool reduce : {true, false}) {
        h.reduceMotion = reduce;
        // Nothing is refreshed after the rule changes, so the open window must give the new answer
        // by itself. Trying true and then false rules out a value fixed when the window was made.
        EXPECT_EQ(h.host->window()->reduceMotion(), reduce);
    }

    // Reduced motion: the panel shows at full opacity at once instead of fading in.
    h.reduceMotion = true;
    auto* panel = dynamic_cast<FeedbackPanel*>(h.set->feedbackPanel().get());
    ASSERT_TRUE(panel);
    h.model->shortcutFeedback()->finish({"Position reset", "", ShortcutFeedback::Message::Style::information},
                                        h.model->shortcutFeedback()->token());
    // Checked straight after finish(), with no turn of the loop: a fade would still be below 1.0
    // here.
    ASSERT_TRUE(panel->window()->panel());
    EXPECT_TRUE(panel->window()->panel()->isVisible());
    EXPECT_EQ(panel->window()->panel()->windowOpacity(), 1.0);
}

TEST(SettingsHost, NothingOpensWhileShuttingDownAndThePickerIsShownOnce) {
    HostFixture h;
    h.set->actions().chooseApplication();
    ApplicationPickerWindow* picker = h.host->picker();
    ASSERT_NE(picker, nullptr);
    h.set->actions().chooseApplication();
    // The same pointer means the second request used the picker already open and did not make
    // another.
    EXPECT_EQ(h.host->picker(), picker);
    picker->close();
    h.settle();

    auto stopping = TavikServices::spawn(h.f.main, h.model->shutdown());
    // The shutdown is a task on the manual loop, so the loop is turned until it is done; only then
    // is the settings window asked for.
    h.f.runUntil([&] { return stopping.isDone(); });
    h.set->openSettings();
    // The host exists already, since it showed the picker above, so null here means that it made
    // no settings window.
    EXPECT_EQ(h.host->window(), nullptr);
}

} // namespace
