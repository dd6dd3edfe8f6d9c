/*
 * Drives a DesktopModel through snapshots and shortcuts, and checks which changes it reports, when
 * captions expire and what feedback each shortcut shows. A fixture supplies the clock, main loop,
 * settings store and recorded list of changes, so time passes only when a test moves it and
 * asynchronous work is waited for with reach or runUntil. Stored preferences and startup stages
 * are set before make() builds the model. Tests that care about particular changes clear the list
 * first, to leave out those caused by the setup.
 */
#include <gtest/gtest.h>

#include "CaptionTestSupport.hpp"
#include "DesktopModelTestSupport.hpp"

using namespace TavikDesktop;
using namespace TavikServices;
using support::ModelFixture;
using Change = DesktopModel::Change;
using Style = ShortcutFeedback::Message::Style;

namespace {

// The model compares versions to decide whether a snapshot is new, so the tests set them
// explicitly. A different target stands for a change beyond the captions themselves.
EngineSnapshot versioned(std::uint64_t version, std::vector<Caption> captions, std::optional<std::string> target = "zh-CN") {
    EngineSnapshot s = CaptionTest::snapshot(std::move(captions), std::move(target));
    s.version = version;
    return s;
}

// Four snapshots give three changes. Version 3 makes the overlay appear, so it is immediate; the
// second version 3 is dropped, version 4 differs only in caption text, and version 5 changes the
// target, which is immediate again.
TEST(DesktopModelIntake, ClassifiesEachSnapshot) {
    ModelFixture f;
    auto model = f.make();
    model->requestOverlay();
    f.changes.clear();
    model->applySnapshot(versioned(3, {CaptionTest::caption(1, "hello", "partial")}));
    model->applySnapshot(versioned(3, {CaptionTest::caption(1, "ignored", "partial")})); // not newer
    model->applySnapshot(versioned(4, {CaptionTest::caption(1, "hello there", "partial")}));
    model->applySnapshot(versioned(5, {CaptionTest::caption(1, "hello there", "partial")}, "es"));
    EXPECT_EQ(f.changes, (std::vector<Change>{Change::immediate, Change::captions, Change::immediate}));
    EXPECT_TRUE(model->overlayVisible()); // the first captions made the overlay appear
    EXPECT_EQ(model->snapshot()->version, 5u);
}

TEST(DesktopModelIntake, ExpiryBetweenSnapshotsIsImmediate) {
    ModelFixture f;
    auto model = f.make();
    model->requestOverlay();
    // With no state given, the caption counts as finished and can expire, unlike the "partial"
    // ones.
    model->applySnapshot(versioned(1, {CaptionTest::caption(1, "done")}));
    f.changes.clear();
    // Past the linger time, the next snapshot's expiry changes the lifetime: immediate.
    f.clock->advance(std::chrono::seconds(60));
    model->applySnapshot(versioned(2, {CaptionTest::caption(1, "done"), CaptionTest::caption(2, "next", "partial")}));
    // The assertion has to stop the test on an empty list, because back() on an empty vector is
    // undefined.
    ASSERT_FALSE(f.changes.empty());
    EXPECT_EQ(f.changes.back(), Change::immediate);
}

TEST(DesktopModelIntake, ExpiryTimerHidesLingeringCaptions) {
    ModelFixture f;
    auto model = f.make();
    model->requestOverlay();
    model->applySnapshot(versioned(1, {CaptionTest::caption(1, "done")}));
    ASSERT_TRUE(model->overlayVisible());
    // A visible finished caption must leave a timer scheduled. Without it nothing would hide the
    // overlay when no further snapshot arrives, which is the situation below.
    ASSERT_TRUE(model->hasExpiryTask());
    f.changes.clear();
    f.advance(std::chrono::seconds(30));
    EXPECT_FALSE(model->overlayVisible());
    EXPECT_EQ(f.changes, (std::vector<Change>{Change::immediate}));
}

TEST(DesktopModelShortcuts, StartAndStopShortcutsReportTheirOutcome) {
    ModelFixture f;
    f.resourceStages = {StartupStage::speech};
    auto model = f.make();
    auto feedback = model->shortcutFeedback();
    auto text = model->localization();
    model->performShortcut(ShortcutAction::transcription);
    // Starting is asynchronous, so the "started" message is looked for only once the session is
    // running. The same holds for "stopped" and the paused state.
    ASSERT_TRUE(f.reach(DesktopState::running));
    ASSERT_TRUE(feedback->message());
    EXPECT_EQ(feedback->message()->title, localizedText("feedback.started", text));
    EXPECT_EQ(feedback->message()->style, Style::enabled);
    model->performShortcut(ShortcutAction::transcription);
    ASSERT_TRUE(f.reach(DesktopState::paused));
    EXPECT_EQ(feedback->message()->title, localizedText("feedback.stopped", text));
    // Feedback is temporary: two seconds later the message is gone without being dismissed.
    f.advance(std::chrono::seconds(2));
    EXPECT_FALSE(feedback->message());
}

TEST(DesktopModelShortcuts, StartedFeedbackNamesTheCapturedSource) {
    struct Case {
        const char* name;
        std::string source;
        std::optional<std::string> application;
        std::string named; // the first part of the detail
    };
    // With source "system", an application path narrows the capture to that program and its name
    // is shown; without one, the system audio label is used.
    const Case cases[] = {
        {"an application", "system", "/usr/lib/firefox/firefox", "Firefox"},
        {"the system's audio", "system", std::nullopt, localizedText("source.system_audio", DesktopLocalization::english())},
        {"the microphone", "mic", std::nullopt, localizedText("source.microphone", DesktopLocalization::english())},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ModelFixture f;
        f.storePreferences([&](AppPreferences& p) {
            // The interface language is fixed because the expected details are built from the
            // English localization.
            p.appLanguage = AppLanguage::english;
            p.configuration.source = TavikServices::CaptureSourceName(c.source);
            p.configuration.applicationExecutable = c.application;
            p.configuration.translation = TavikServices::TranslationService::none;
        });
        auto model = f.make();
        // The lookup must be installed before the shortcut runs, since the started message takes
        // the application's name from it. It returns nothing for paths it does not know.
        model->applicationName = [](const std::string& application) -> std::optional<std::string> {
            if (application == "/usr/lib/firefox/firefox") return "Firefox";
            return std::nullopt;
        };
        model->performShortcut(ShortcutAction::transcription);
        ASSERT_TRUE(f.reach(DesktopState::running));
        ASSERT_TRUE(model->shortcutFeedback()->message());
        // With translation off, the second part of the detail is the "original only" text, so a
        // full detail reads like "Firefox · " followed by that text.
        EXPECT_EQ(model->shortcutFeedback()->message()->detail,
                  c.named + " · " + localizedText("captions.original_only", DesktopLocalization::english()));
    }
}

TEST(DesktopModelShortcuts, RefusedStartShowsTheNotice) {
    ModelFixture f;
    // Capturing both sources at once is refused before any session is prepared, so the failure
    // message is there straight after the shortcut, without running the main loop. Its detail
    // repeats the model's own notice.
    f.storePreferences([](AppPreferences& p) { p.configuration.source = TavikServices::CaptureSourceKind::both; });
    auto model = f.make();
    model->performShortcut(ShortcutAction::transcription);
    auto text = model->localization();
    ASSERT_TRUE(model->shortcutFeedback()->message());
    EXPECT_EQ(model->shortcutFeedback()->message()->title, localizedText("feedback.start_failed", text));
    EXPECT_EQ(model->shortcutFeedback()->message()->detail, model->notice()->message(text));
    EXPECT_EQ(model->shortcutFeedback()->message()->style, Style::failure);
}

TEST(DesktopModelShortcuts, CancellingAPreparingStart) {
    ModelFixture f;
    // Nothing has run on the main loop yet: the session is still preparing when cancelled.
    auto model = f.make();
    model->performShortcut(ShortcutAction::transcription);
    ASSERT_EQ(model->state(), DesktopState::preparing);
    // The same shortcut cancels while the state is still preparing. This is the user's own choice
    // and not a failure, so the title says cancelled and no notice is left behind.
    model->performShortcut(ShortcutAction::transcription);
    ASSERT_TRUE(f.reach(DesktopState::paused));
    auto text = model->localization();
    EXPECT_EQ(model->shortcutFeedback()->message()->title, localizedText("feedback.cancelled", text));
    EXPECT_FALSE(model->notice());
}

TEST(DesktopModelShortcuts, CaptionModeAndPositionReset) {
    ModelFixture f;
    auto model = f.make();
    auto text = model->localization();
    const std::string before = model->captionMode();
    model->performShortcut(ShortcutAction::subtitleMode);
    EXPECT_NE(model->captionMode(), before);
    // Loading through a fresh PreferencesDocument reads what the store holds, not the model's copy
    // in memory.
    EXPECT_EQ(PreferencesDocument(*f.store, AppPreferences::defaults("/tmp/tavik-models"), {}).load().appearance.mode,
              model->captionMode()); // saved
    // A stored position has to exist first; otherwise its absence after the reset would prove
    // nothing. The reset also requests the overlay, so the user can see where it went.
    f.store->set("subtitle.position.v1", "{}");
    model->performShortcut(ShortcutAction::resetPosition);
    EXPECT_FALSE(f.store->data("subtitle.position.v1"));
    EXPECT_TRUE(model->overlayRequested());
    EXPECT_EQ(model->shortcutFeedback()->message()->title, localizedText("feedback.position_reset", text));
}

} // namespace

namespace {

TEST(DesktopModelShortcuts, TranslationShortcut) {
    ModelFixture f;
    auto model = f.make();
    auto text = model->localization();
    auto feedback = model->shortcutFeedback();
    ASSERT_TRUE(model->translationEnabled());
    // Without a session the change is for the next one.
    model->performShortcut(ShortcutAction::translation);
    EXPECT_FALSE(model->translationEnabled());
    EXPECT_EQ(feedback->message()->title, localizedText("feedback.translation_disabled", text));
    model->performShortcut(ShortcutAction::translation);
    // Switching off sets the service to none, yet switching on again brings back the previous one,
    // so the model has to keep it somewhere other than the current configuration.
    EXPECT_EQ(model->preferences().configuration.translation, TavikServices::TranslationService::system); // the remembered service
    EXPECT_EQ(feedback->message()->detail, localizedText("feedback.next_session", text));
    // While running, the session restarts and the message follows the new session.
    model->start(false);
    ASSERT_TRUE(f.reach(DesktopState::running));
    model->performShortcut(ShortcutAction::translation);
    // Both conditions are needed: the first session is already running, so the state alone would
    // be satisfied before the restart. Generation 2 shows that a new session replaced it.
    ASSERT_TRUE(f.runUntil([&] { return model->generation() == 2 && model->state() == DesktopState::running; }));
    EXPECT_EQ(model->session()->configuration().translation, TavikServices::TranslationService::none);
    ASSERT_TRUE(feedback->message());
    EXPECT_EQ(feedback->message()->title, localizedText("feedback.translation_disabled", text));
}

} // namespace

TEST(DesktopModelIntake, ExpiryTimerWakesAtItsDeadlineNotJustBefore) {
    // Waited for from 107 s, 108.6 s is 1.6 s away: a wait rounded down to whole nanoseconds wakes a
    // hair early, expires nothing and then waits for nothing, again and again.
    ModelFixture f;
    auto model = f.make();
    model->requestOverlay();
    f.clock->advanceTo(tavik::platform::Instant::fromSeconds(103.6));
    // The caption is finished at 103.6 s and lingers for 5 s, which puts its deadline at 108.6 s.
    model->applySnapshot(versioned(1, {CaptionTest::caption(1, "done")}));
    f.clock->advanceTo(tavik::platform::Instant::fromSeconds(107));
    // The same caption in a newer snapshot must not start its linger time again; the timer is only
    // set anew, for the remaining 1.6 s.
    model->applySnapshot(versioned(2, {CaptionTest::caption(1, "done")}));
    f.main->runUntilIdle();
    f.changes.clear();
    // Jumps from one deadline to the next until none is left. After each jump the main loop runs
    // dry, and the limit of 100 turns makes a timer that keeps rescheduling itself at the same
    // instant fail the test instead of hanging it.
    for (auto next = f.clock->nextDeadline(); next; next = f.clock->nextDeadline()) {
        f.clock->advanceTo(*next);
        for (int turns = 0; f.main->runOne();) ASSERT_LT(++turns, 100) << "the expiry timer keeps waking at " << next->seconds();
    }
    EXPECT_FALSE(model->overlayVisible());
    // Exactly one change shows that no wake-up came early and reported something before the
    // caption expired.
    EXPECT_EQ(f.changes, (std::vector<Change>{Change::immediate}));
}
