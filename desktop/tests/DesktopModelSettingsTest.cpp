/*
 * Checks how a DesktopModel takes edited preferences: what it saves, what it refuses, what
 * restarts a session, and how the settings draft, preview, browsing flag and audio access checks
 * behave. An edit starts from a copy of the current preferences and goes through applyPreferences
 * or a narrower setter; the tests then compare the model, its notices and the stored document.
 * Reading that document through a fresh PreferencesDocument shows what a later launch would load.
 * Restarts, shutdown and access checks finish only when the fixture runs the main loop.
 */
#include <gtest/gtest.h>

#include "DesktopModelTestSupport.hpp"
#include "settings/SettingsView.hpp"

using namespace TavikDesktop;
using namespace TavikServices;
using support::ModelFixture;
using Kind = AudioAccessCheckState::Kind;

namespace {

// Turns a missing issue into "-", so that issues can be compared as plain strings and a failed
// check prints the reason it found.
std::string reasonOf(const std::optional<DesktopIssue>& issue) { return issue ? issue->reason : "-"; }

TEST(DesktopModelSettings, AppearanceAloneIsSavedWithoutARestart) {
    ModelFixture f;
    auto model = f.make();
    model->start(false);
    ASSERT_TRUE(f.reach(DesktopState::running));
    AppPreferences edited = model->preferences();
    // The linger time concerns only how captions are shown, so the session can keep running: no
    // restart task appears and the generation stays at 1.
    edited.appearance.lingerSeconds = 8;
    edited.appLanguage = AppLanguage::simplifiedChinese; // never changed by an apply
    EXPECT_TRUE(model->applyPreferences(edited));
    EXPECT_EQ(model->preferences().appearance.lingerSeconds, 8);
    // The edit asked for another interface language, but applying keeps the current one;
    // setAppLanguage is the way to change it.
    EXPECT_EQ(model->preferences().appLanguage, AppLanguage::automatic);
    EXPECT_EQ(PreferencesDocument(*f.store, AppPreferences::defaults("/tmp/tavik-models"), {}).load().appearance.lingerSeconds, 8);
    EXPECT_FALSE(model->hasRestartTask());
    EXPECT_EQ(model->generation(), 1u);
}

// A save that fails is shown (the settings footer and the status item show the model's notice) and
// is retried by the next change, which stores everything changed since.
TEST(DesktopModelSettings, FailedSaveIsShownAndRetriedByTheNextChange) {
    ModelFixture f;
    auto model = f.make();
    const AppPreferences defaults = AppPreferences::defaults("/tmp/tavik-models");
    struct Step {
        const char* name;
        std::function<void()> change;
    };
    // Three different entry points that each save. They run in order on one model while writes
    // fail, so unsaved changes pile up.
    const std::vector<Step> changes = {
        {"appearance", [&] {
             CaptionAppearance a = model->preferences().appearance;
             a.historyLimit = 40;
             model->applyAppearance(a);
         }},
        {"settings", [&] {
             AppPreferences edited = model->preferences();
             edited.appearance.lingerSeconds = 8;
             // Applying still succeeds when the save fails: the new values are in force in memory,
             // and the failure is reported separately as the storage issue.
             EXPECT_TRUE(model->applyPreferences(edited));
         }},
        {"interface language", [&] { model->setAppLanguage(AppLanguage::simplifiedChinese); }},
    };
    // The first start stored the defaults; a failed save leaves that document as it was.
    const auto firstStored = f.store->data("preferences.v1");
    f.store->failWrites(true);
    for (const auto& step : changes) {
        SCOPED_TRACE(step.name);
        step.change();
        ASSERT_TRUE(model->storageIssue());
        EXPECT_EQ(model->storageIssue()->reason, "preferences_save");
        EXPECT_EQ(model->storageIssue()->arguments.at("path"), f.store->location("preferences.v1"));
        EXPECT_NE(model->storageIssue()->message(DesktopLocalization::english()).find(f.store->location("preferences.v1")), std::string::npos);
        // With no validation notice to show, the settings footer has to carry the storage issue.
        EXPECT_EQ(SettingsView::footerFor(std::nullopt, model->storageIssue(), false, model->state()).issue, model->storageIssue());
        EXPECT_EQ(f.store->data("preferences.v1"), firstStored);
    }

    f.store->failWrites(false);
    // This call changes only the language, yet the history limit and linger time from the failed
    // saves must be stored with it. That works because a save writes the whole document, not just
    // the latest edit.
    model->setAppLanguage(AppLanguage::english);
    EXPECT_FALSE(model->storageIssue());
    AppPreferences stored = PreferencesDocument(*f.store, defaults, {}).load();
    EXPECT_EQ(stored.appearance.historyLimit, 40);
    EXPECT_EQ(stored.appearance.lingerSeconds, 8);
    EXPECT_EQ(stored.appLanguage, AppLanguage::english);
}

// Quitting writes what is not stored yet: a change still waiting for its turn, and one whose save
// failed while the cause has gone since (the folder made writable again, say).
TEST(DesktopModelSettings, QuitStoresWhatIsNotSavedYet) {
    struct Case {
        const char* name;
        std::function<void(DesktopModel&, tavik::platform::MemorySettingsStore&)> change;
    } cases[] = {
        {"a save waiting for its turn",
         [](DesktopModel& model, tavik::platform::MemorySettingsStore&) {
             CaptionAppearance a = model.preferences().appearance;
             a.historyLimit = 39;
             // Coalesced saves wait for a turn of the main loop. Two edits without a turn in
             // between leave a save pending, and the stored value must be the last one, 40, not
             // 39.
             model.applyAppearance(a, DesktopModel::SaveTiming::coalesced);
             a.historyLimit = 40;
             model.applyAppearance(a, DesktopModel::SaveTiming::coalesced);
             EXPECT_TRUE(model.hasPendingSave());
         }},
        {"a save that failed",
         [](DesktopModel& model, tavik::platform::MemorySettingsStore& store) {
             store.failWrites(true);
             CaptionAppearance a = model.preferences().appearance;
             a.historyLimit = 40;
             model.applyAppearance(a);
             EXPECT_EQ(reasonOf(model.storageIssue()), "preferences_save");
             // Writes work again, but no further change follows, so only the shutdown can store
             // the value.
             store.failWrites(false);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets its own store; otherwise the 40 written by the first would let the second
        // pass without saving anything.
        ModelFixture f;
        auto model = f.make();
        c.change(*model, *f.store);
        // shutdown() returns a task that needs the main loop, so the loop runs until it is done
        // before the store is read.
        auto task = spawn(f.main, model->shutdown());
        ASSERT_TRUE(f.runUntil([&] { return task.isDone(); }));
        EXPECT_EQ(PreferencesDocument(*f.store, AppPreferences::defaults("/tmp/tavik-models"), {}).load().appearance.historyLimit, 40);
    }
}

TEST(DesktopModelSettings, RefusalsAreShownTwiceAndClearedByAnUnchangedApply) {
    ModelFixture f;
    auto model = f.make();
    const AppPreferences current = model->preferences();
    struct Case {
        const char* name;
        std::function<void(AppPreferences&)> edit;
        std::string reason;
    };
    const std::vector<Case> cases = {
        {"both sources", [](AppPreferences& p) { p.configuration.source = TavikServices::CaptureSourceKind::both; }, "configuration.single_source"},
        {"invalid", [](AppPreferences& p) { p.configuration.target = ""; }, "configuration.languages"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AppPreferences edited = current;
        c.edit(edited);
        const bool accepted = model->applyPreferences(edited);
        EXPECT_EQ(accepted, c.reason == "-");
        // A refusal appears in two places, the model's general notice and the notice of the
        // settings window, and both must give the same reason.
        EXPECT_EQ(reasonOf(model->notice()), c.reason);
        EXPECT_EQ(reasonOf(model->settingsValidationNotice()), c.reason);
        if (!accepted) {
            // A refused edit is rejected as a whole: none of it reaches the preferences.
            EXPECT_EQ(model->preferences(), current);
            // Applying the unchanged preferences counts as accepted and clears both notices, so an
            // earlier refusal does not stay on display.
            EXPECT_TRUE(model->applyPreferences(current));
            EXPECT_FALSE(model->notice());
            EXPECT_FALSE(model->settingsValidationNotice());
        }
    }
}

TEST(DesktopModelSettings, SystemRecogniserWaitsForItsLanguageList) {
    ModelFixture f;
    f.storePreferences([](AppPreferences& p) {
        // Starts from another backend, so that choosing the system recogniser below is a real
        // change.
        p.configuration.backend = TavikServices::RecognitionBackend::cloud;
        p.configuration.translation = TavikServices::TranslationService::none;
    });
    auto model = f.make();
    ASSERT_EQ(model->preferences().configuration.backend, TavikServices::RecognitionBackend::cloud);
    AppPreferences edited = model->preferences();
    edited.configuration.backend = TavikServices::RecognitionBackend::system;
    // Until the supported languages have been loaded, the model cannot tell whether the locale
    // will work, so it refuses with a reason of its own. The identical edit is accepted once the
    // list has arrived.
    EXPECT_FALSE(model->applyPreferences(edited));
    EXPECT_EQ(reasonOf(model->notice()), "configuration.languages_loading");
    model->refreshLanguageSupport();
    f.runUntil([&] { return !model->supportedSpeechLocales().empty(); });
    EXPECT_TRUE(model->applyPreferences(edited));
    EXPECT_EQ(model->preferences().configuration.backend, TavikServices::RecognitionBackend::system);
}

TEST(DesktopModelSettings, ASessionChangeRestartsTheRunningSession) {
    ModelFixture f;
    // The new target needs its translation pairs installed for the restarted session to reach the
    // running state.
    f.translator->setStatus("en-US", "es", tavik::platform::TranslationPairStatus::installed);
    f.translator->setStatus("zh-CN", "es", tavik::platform::TranslationPairStatus::installed);
    auto model = f.make();
    model->start(false);
    ASSERT_TRUE(f.reach(DesktopState::running));
    AppPreferences edited = model->preferences();
    edited.configuration.target = "es";
    EXPECT_TRUE(model->applyPreferences(edited));
    // Waits for the generation as well as the state, because the old session is still running when
    // the edit is applied.
    ASSERT_TRUE(f.runUntil([&] { return model->generation() == 2 && model->state() == DesktopState::running; }));
    EXPECT_EQ(model->session()->configuration().target, "es");
}

TEST(DesktopModelSettings, PreviewNeedsTheSettingsWindow) {
    ModelFixture f;
    auto model = f.make();
    model->startPreview();
    EXPECT_FALSE(model->previewActive());
    model->openSettings();
    AppPreferences refused = model->preferences();
    refused.configuration.source = TavikServices::CaptureSourceKind::both;
    // An edit that cannot be applied is still kept as the draft, so the user does not lose what
    // was entered.
    EXPECT_FALSE(model->editSettings(refused));
    ASSERT_TRUE(model->settingsDraft());
    model->startPreview();
    // Starting a preview that is already active does nothing: the revision stays at 1. It goes up
    // once per real start or end, so closing the draft below makes it 2.
    model->startPreview();
    EXPECT_TRUE(model->previewActive());
    EXPECT_EQ(model->previewRevision(), 1u);
    EXPECT_TRUE(model->showsOverlay());
    // Closing drops the draft, ends the preview and marks the settings as closed, after which a
    // new preview is refused again.
    model->closeSettingsDraft();
    EXPECT_FALSE(model->previewActive());
    EXPECT_FALSE(model->settingsDraft());
    EXPECT_FALSE(model->settingsOpen());
    EXPECT_EQ(model->previewRevision(), 2u);
    model->startPreview();
    EXPECT_FALSE(model->previewActive());
}

TEST(DesktopModelSettings, BrowsingRaisesTheLifetimeVersionOnlyWhenItChanges) {
    ModelFixture f;
    auto model = f.make();
    const auto version = model->lifetime().version;
    model->setBrowsing(true);
    // Repeating the same value must not raise the version, so two calls with true add one and the
    // later false adds the second.
    model->setBrowsing(true);
    EXPECT_TRUE(model->lifetime().browsing);
    EXPECT_EQ(model->lifetime().version, version + 1);
    model->setBrowsing(false);
    EXPECT_EQ(model->lifetime().version, version + 2);
}

TEST(DesktopModelSettings, EndingThePreviewKeepsTheDraft) {
    ModelFixture f;
    auto model = f.make();
    model->openSettings();
    model->updateSettingsDraft(model->preferences());
    model->startPreview();
    f.changes.clear();
    model->endPreview();
    // The second call finds no active preview and must report nothing, which is why a single
    // immediate change is expected.
    model->endPreview();
    EXPECT_FALSE(model->previewActive());
    EXPECT_TRUE(model->settingsDraft());
    EXPECT_EQ(model->previewRevision(), 2u);
    EXPECT_EQ(f.changes, std::vector{DesktopModel::Change::immediate});
}

TEST(DesktopModelAccess, ChecksReportTheirOutcomeUnlessReset) {
    ModelFixture f;
    auto model = f.make();
    model->startAudioAccessCheck(false, std::string("/usr/bin/player"));
    EXPECT_TRUE(model->checkingAudioAccess);
    EXPECT_EQ(model->systemAccessCheck().kind, Kind::checking);
    // A microphone check asked for meanwhile waits for the system check.
    model->startAudioAccessCheck(true, std::nullopt);
    EXPECT_EQ(model->microphoneAccessCheck().kind, Kind::checking);
    // The flag covers both checks: it clears only after the system check and the waiting
    // microphone check have finished.
    f.runUntil([&] { return !model->checkingAudioAccess; });
    EXPECT_EQ(model->systemAccessCheck().kind, Kind::success);
    EXPECT_EQ(model->microphoneAccessCheck().kind, Kind::success);

    model->startAudioAccessCheck(false, std::nullopt);
    // Resets while the check is still under way. Its result belongs to a request that no longer
    // counts, so it must not overwrite the idle state.
    model->resetAudioAccessChecks();
    f.runUntil([&] { return !model->checkingAudioAccess; });
    EXPECT_EQ(model->systemAccessCheck().kind, Kind::idle); // the stale outcome is dropped
}

} // namespace
