/*
 * Drives the settings view through a fixture that joins it to a real desktop model on a manual
 * main loop. An edit goes from the view to the model: an accepted one lands in the preferences,
 * while a refused one stays as the model's draft and is shown by the view with an error. Changes
 * made directly on the model come back through its change callback, which the fixture passes to
 * the view. Source reloads wait on the loop, so their results are checked only after the test has
 * run it.
 */
#include <gtest/gtest.h>

#include "settings/SettingsBlocks.hpp"
#include "SettingsViewTestSupport.hpp"
#include "tray/TraySourceMenu.hpp"
#include "tray/TrayTranslationMenu.hpp"

using namespace TavikDesktop;
using support::ViewFixture;

namespace {

TEST(SettingsView, EditsAreAppliedAtOnceAndTheLanguageByItsOwnSetter) {
    ViewFixture v;
    v.view->appear();
    v.view->edit([](AppPreferences& p) { p.appearance.opacity = 0.4; });
    EXPECT_EQ(v.model->preferences().appearance.opacity, 0.4);
    EXPECT_EQ(v.view->settings().appearance.opacity, 0.4);
    EXPECT_FALSE(v.model->settingsDraft()); // nothing was refused

    // The language goes through the same edit call as the opacity, and has to reach both the
    // view's copy and the model.
    v.view->edit([](AppPreferences& p) { p.appLanguage = AppLanguage::simplifiedChinese; });
    EXPECT_EQ(v.view->settings().appLanguage, AppLanguage::simplifiedChinese);
    EXPECT_EQ(v.model->preferences().appLanguage, AppLanguage::simplifiedChinese);
}

TEST(SettingsView, ARefusedEditStaysInTheCopyAndShowsInTheFooterUntilTheNextAcceptedOne) {
    ViewFixture v;
    v.view->appear();
    // The whole record is kept, so the comparison after the refused edit would catch a change to
    // any part of the preferences, not just the source.
    const AppPreferences stored = v.model->preferences();
    v.view->edit([](AppPreferences& p) { p.configuration.source = TavikServices::CaptureSourceKind::both; });
    EXPECT_EQ(v.view->settings().configuration.source, TavikServices::CaptureSourceKind::both);
    EXPECT_EQ(v.model->preferences(), stored);
    ASSERT_TRUE(v.view->settingsError());
    EXPECT_EQ(v.view->footer().issue->reason, "configuration.single_source");

    // This edit starts from the copy that still holds the refused value and replaces it with a
    // single source. That is enough to clear the error and the footer together.
    v.view->edit([](AppPreferences& p) { p.configuration.source = TavikServices::CaptureSourceKind::microphone; });
    EXPECT_FALSE(v.view->settingsError());
    EXPECT_EQ(v.model->preferences().configuration.source, TavikServices::CaptureSourceKind::microphone);
    EXPECT_FALSE(v.view->footer().issue);
}

TEST(SettingsView, ARefusedEditShowsOverWhatChangesElsewhereAndGoesWithTheNextAcceptedOne) {
    ViewFixture v;
    v.view->appear();
    v.view->edit([](AppPreferences& p) { p.configuration.source = TavikServices::CaptureSourceKind::both; });
    ASSERT_TRUE(v.model->settingsDraft());
    // These two changes bypass the view and go to the model while the refused edit is pending. The
    // view must show all three at once: the source from the draft, and the mode and microphone
    // from the stored preferences.
    selectCaptionMode(*v.model, "original"); // the status menu, meanwhile
    selectMicrophone(*v.model, "usb-2");
    EXPECT_EQ(v.view->settings().configuration.source, TavikServices::CaptureSourceKind::both);
    EXPECT_EQ(v.view->settings().appearance.mode, "original");
    EXPECT_EQ(v.view->settings().microphoneUID, "usb-2");

    // Accepting the edit saves the pending copy. If that copy had missed the menu's changes, this
    // save would put the old mode and microphone back.
    v.view->edit([](AppPreferences& p) { p.configuration.source = TavikServices::CaptureSourceKind::microphone; });
    EXPECT_FALSE(v.model->settingsDraft());
    EXPECT_EQ(v.model->preferences().configuration.source, TavikServices::CaptureSourceKind::microphone);
    EXPECT_EQ(v.model->preferences().appearance.mode, "original");
    EXPECT_EQ(v.model->preferences().microphoneUID, "usb-2");
}

TEST(SettingsView, FooterShowsTheEditsIssueBeforeTheNoticeAndNeverTheAssistanceNotice) {
    const DesktopIssue edit{"configuration.languages"}, notice{"startup.failed"}, lid{"configuration.lid_disabled"};
    using S = DesktopState;
    struct Case {
        std::optional<DesktopIssue> error, notice;
        bool original;
        S state;
        SettingsView::Footer expected;
    };
    // An error comes before a notice, as the row with both shows. The lid issue gives an empty
    // footer in either position: given as the error, it does not even let the notice behind it
    // through. The last two rows differ only in the state, which changes just the final flag.
    const std::vector<Case> cases = {
        {std::nullopt, std::nullopt, true, S::idle, {}},
        {std::nullopt, lid, true, S::idle, {}},
        {lid, notice, true, S::idle, {}},
        {edit, notice, false, S::idle, {edit, false, true}},
        {std::nullopt, notice, true, S::paused, {notice, true, true}},
        {std::nullopt, notice, true, S::running, {notice, true, false}},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(i);
        const Case& c = cases[i];
        EXPECT_EQ(SettingsView::footerFor(c.error, c.notice, c.original, c.state), c.expected);
    }
}

TEST(SettingsView, ChangesMadeElsewhereShowInTheWindow) {
    ViewFixture v;
    v.view->appear();
    // Set first so that the later change of caption mode has something to lose: the 8 seconds must
    // survive when the appearance is copied back.
    v.view->edit([](AppPreferences& p) { p.appearance.lingerSeconds = 8; });

    // The status menu changes the caption mode: the stored appearance is copied back.
    CaptionAppearance appearance = v.model->preferences().appearance;
    appearance.mode = "original";
    v.model->applyAppearance(appearance);
    EXPECT_EQ(v.view->settings().appearance.mode, "original");
    EXPECT_EQ(v.view->settings().appearance.lingerSeconds, 8);

    // A change the status menu could not make (an engine switch the model refused) shows as the
    // window's edit, with or without another engine.
    AppPreferences sameEngine = v.view->settings();
    sameEngine.appearance.historyLimit = 99;
    // The draft is set on the model directly, without the view's edit, so the view can learn of it
    // only through the change callback.
    v.model->updateSettingsDraft(sameEngine);
    EXPECT_EQ(v.view->settings().appearance.historyLimit, 99);

    AppPreferences otherEngine = v.view->settings();
    // Picks a backend sure to differ from the current one, whatever the fixture starts with: cloud
    // becomes system, and anything else becomes cloud.
    otherEngine.configuration.backend = otherEngine.configuration.backend == TavikServices::RecognitionBackend::cloud ? TavikServices::RecognitionBackend::system : TavikServices::RecognitionBackend::cloud;
    otherEngine.appearance.historyLimit = 42;
    v.model->updateSettingsDraft(otherEngine);
    EXPECT_EQ(v.view->settings().configuration.backend, otherEngine.configuration.backend);
    EXPECT_EQ(v.view->settings().appearance.historyLimit, 42);
}

TEST(SettingsView, OpeningStartsFromTheDraftAndClosingDropsIt) {
    // This callback runs before the view is made, so the draft already exists when the view first
    // reads its settings. The opacity is therefore 0.3 both before and after appearing.
    ViewFixture v([](DesktopModel& model) {
        AppPreferences draft = model.preferences();
        draft.appearance.opacity = 0.3;
        model.updateSettingsDraft(draft);
    });
    EXPECT_EQ(v.view->settings().appearance.opacity, 0.3);
    v.view->appear();
    EXPECT_EQ(v.view->settings().appearance.opacity, 0.3);
    EXPECT_EQ(v.loginReads, 2); // created with a read, read again on appearing

    v.view->beginPreview();
    EXPECT_TRUE(v.model->previewActive());
    // Closing has two effects on the model, both checked below: the running preview ends and the
    // unsaved draft is dropped.
    v.view->disappear();
    EXPECT_FALSE(v.model->previewActive());
    EXPECT_FALSE(v.model->settingsDraft());
}

TEST(SettingsView, SourcesLoadAfterAppearingAndAFailedListingKeepsTheDevices) {
    ViewFixture v;
    // The view counts as loading from the moment it is made, before anything has been listed, so
    // an empty list at this point does not mean that there are no sources.
    EXPECT_TRUE(v.view->loadingSources());
    EXPECT_TRUE(v.view->applications().empty());
    v.view->appear();
    v.settle();
    EXPECT_FALSE(v.view->loadingSources());
    ASSERT_EQ(v.view->devices().size(), 1u);
    // The fixture reports three running programs, two of them with the path /usr/bin/zed. They are
    // merged by path, keeping the first name, and sorted by name: Zed, Amp, Zed again becomes Amp,
    // Zed.
    ASSERT_EQ(v.view->applications().size(), 2u);
    EXPECT_EQ(v.view->applications()[0].name, "Amp");
    EXPECT_EQ(v.view->applications()[1].name, "Zed");

    // From here on the listing throws. The reload must turn that into an error, keep the device
    // found earlier and still end the loading state.
    v.devicesFail = true;
    v.view->applicationDidBecomeActive(); // on the general page: reload
    EXPECT_EQ(v.view->refreshGeneration(), 1);
    v.settle();
    ASSERT_TRUE(v.view->sourcesError());
    EXPECT_EQ(v.view->sourcesError()->reason, "microphone_list");
    EXPECT_EQ(v.view->devices().size(), 1u);
    EXPECT_FALSE(v.view->loadingSources());
}

TEST(SettingsView, ASupersededReloadChangesNothingAndLoadingStaysUntilTheNewerOneEnds) {
    ViewFixture v;
    v.view->appear();
    v.view->applicationDidBecomeActive(); // cancels the first reload before it ran
    v.f.main->runOne();                   // the newer reload yields once...
    // The devices are swapped while the newer reload is suspended. Finding the headset afterwards
    // shows that the listing takes place after the yield, not when the reload is requested.
    v.devices = {{2, "Headset", "headset"}};
    v.settle();
    ASSERT_EQ(v.view->devices().size(), 1u);
    EXPECT_EQ(v.view->devices()[0].uid, "headset");
    EXPECT_FALSE(v.view->loadingSources());
    EXPECT_EQ(v.listings, 1); // the first reload never listed
}

TEST(SettingsView, AnOpeningDeviceMenuListsTheDevicesAtOnceAndKeepsThemOnFailure) {
    ViewFixture v;
    // No appearing and no run of the loop is needed: the listing happens inside the call, so an
    // opening menu already has its devices.
    v.view->refreshDevices();
    EXPECT_EQ(v.listings, 1);
    ASSERT_EQ(v.view->devices().size(), 1u);
    v.devicesFail = true;
    v.view->refreshDevices();
    EXPECT_EQ(v.view->sourcesError(), (DesktopIssue{"microphone_list"}));
    EXPECT_EQ(v.view->devices().size(), 1u);
    v.devicesFail = false;
    // A listing that succeeds also clears the error left by the failed one.
    v.view->refreshDevices();
    EXPECT_EQ(v.view->sourcesError(), std::nullopt);
}

TEST(SettingsView, LeavingAPageEndsThePreviewAndHidesThePreviewWindow) {
    ViewFixture v;
    v.view->appear();
    v.settle();
    v.view->select(SettingsPage::captions);
    // Moving from general to captions leaves no preview behind, so nothing is hidden. The count
    // rises only when captions is left below.
    EXPECT_EQ(v.hidden, 0);
    v.view->beginPreview();
    ASSERT_TRUE(v.model->previewActive());
    // Kept so the test can tell that ending the preview is announced exactly once, and that a
    // later call with no preview adds nothing.
    const auto revision = v.model->previewRevision();

    v.view->select(SettingsPage::shortcuts);
    EXPECT_FALSE(v.model->previewActive());
    EXPECT_EQ(v.model->previewRevision(), revision + 1);
    EXPECT_EQ(v.hidden, 1);

    v.view->select(SettingsPage::shortcuts); // the same page: no page change
    EXPECT_EQ(v.hidden, 1);
    v.view->select(SettingsPage::general);
    // Coming back to the general page starts a reload of the sources, as becoming active on that
    // page does.
    EXPECT_EQ(v.view->refreshGeneration(), 1);

    v.view->endPreview(); // no preview running: no change told
    EXPECT_EQ(v.model->previewRevision(), revision + 1);
}

TEST(SettingsView, EachDistinctMeasurementIsReportedRoundedUp) {
    ViewFixture v;
    // 412.2 and 412.9 both round up to 413, so the second is a repeat and is not reported. The
    // third has the same height but request 1 instead of 0, which makes it distinct: two reports
    // in all.
    v.view->reportMeasurement({SettingsPage::general, 0, 412.2});
    v.view->reportMeasurement({SettingsPage::general, 0, 412.9});
    v.view->reportMeasurement({SettingsPage::general, 1, 412.9});
    ASSERT_EQ(v.fitted.size(), 2u);
    EXPECT_EQ(v.fitted[0], (SettingsContentMeasurement{SettingsPage::general, 0, 413}));
    EXPECT_EQ(v.fitted[1].request, 1);
}

TEST(SettingsPageFrame, CaptionsAndAboutHaveTheirOwnPaddings) {
    EXPECT_EQ(SettingsPageFrame::forPage(SettingsPage::captions).top, 16);
    EXPECT_EQ(SettingsPageFrame::forPage(SettingsPage::captions).bottom, 20);
    EXPECT_EQ(SettingsPageFrame::forPage(SettingsPage::about).top, 40);
    EXPECT_EQ(SettingsPageFrame::forPage(SettingsPage::about).bottom, 40);
    EXPECT_EQ(SettingsPageFrame::forPage(SettingsPage::general).top, 24);
    EXPECT_EQ(settingsCardWhite(true), 0.18);
    EXPECT_EQ(settingsCardWhite(false), 0.95);
}

} // namespace
