/*
 * Drives a DesktopModel through starts, stops, restarts and shutdown on a manual main loop and a
 * virtual clock, and checks the state, notice, startup stage and log lines it leaves behind. A
 * test arranges the fixture first and calls make() after that, because make() takes over the
 * arguments, the stored preferences and the startup services at that moment. The microphone
 * permission, the device list and the set of ended applications are looked up through callbacks,
 * so a test can still change them while a session runs. start() and stop() only begin their work;
 * reach() turns the loop until the wanted state has come.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "DesktopModelTestSupport.hpp"
#include "Audio/SystemAudioDriver.hpp"
#include "Http/URL.hpp"

using namespace TavikDesktop;
using namespace TavikServices;
using support::ModelFixture;

namespace {

// A missing notice reads as "-", so tests can compare against it without touching an absent
// notice.
std::string reasonOf(const std::shared_ptr<DesktopModel>& model) {
    return model->notice() ? model->notice()->reason : "-";
}

TEST(DesktopModelRun, StartRunsThroughPreparingToRunningAndStopsToPaused) {
    ModelFixture f;
    // The scripted preparation reports these two stages in this order and then succeeds, as no
    // resourceError is set.
    f.resourceStages = {StartupStage::speech, StartupStage::translation};
    auto model = f.make();
    std::vector<StartupStage> stages;
    // This replaces the recorder that make() installed, so f.changes stays empty here. The
    // callback refers to the local stages, which is destroyed before f; the fixture's destructor
    // therefore clears didChange before it shuts the model down.
    model->didChange = [&](DesktopModel::Change) { stages.push_back(model->startupStage()); };
    model->start(false);
    // The loop has not turned since start(), so these are the values start() sets by itself: the
    // run is counted at once, while the rest is still to come.
    EXPECT_EQ(model->state(), DesktopState::preparing);
    EXPECT_EQ(model->startupStage(), StartupStage::permission);
    EXPECT_EQ(model->generation(), 1u);
    ASSERT_TRUE(f.reach(DesktopState::running));
    // connecting, the two resource stages, connecting again.
    auto speech = std::find(stages.begin(), stages.end(), StartupStage::speech);
    // Must be an ASSERT, as the next check reads through the iterator.
    ASSERT_NE(speech, stages.end());
    // The entry right after the first speech has to be translation, so a second change signalled
    // during the speech stage would fail here.
    EXPECT_EQ(*(speech + 1), StartupStage::translation);
    EXPECT_EQ(model->startupStage(), StartupStage::connecting);
    EXPECT_TRUE(model->session());
    EXPECT_EQ(model->sourceLabels(), (std::vector<std::string>{"system"}));
    model->stop(false);
    // stop() returns while the session is still being taken down. The pause is complete only once
    // the loop has run, and reach(paused) also waits until no stop or run task is left.
    EXPECT_EQ(model->state(), DesktopState::pausing);
    ASSERT_TRUE(f.reach(DesktopState::paused));
    EXPECT_EQ(reasonOf(model), "-");
    EXPECT_FALSE(model->session());
    EXPECT_TRUE(f.systemLog().empty()); // a stop reports nothing
    EXPECT_TRUE(model->canStart());
}

TEST(DesktopModelRun, FailuresBecomeNoticesWithTheirStage) {
    // One way for a start to fail and what must remain of it. arrange runs before make(), so it
    // can store preferences as well as set the fixture's fields.
    struct Case {
        const char* name;
        std::function<void(ModelFixture&)> arrange;
        std::string reason;
        StartupStage failureStage;
        bool originalOnlyOffered;
    };
    const std::vector<Case> cases = {
        {"translation resources",
         [](ModelFixture& f) {
             // Stages are reported before the error is thrown, so the failure stage is the last
             // one reported: translation here, speech in the next case.
             f.resourceStages = {StartupStage::translation};
             // The second argument of StartupResourceFailure decides whether the original text
             // alone is offered: true here and offered, false for speech and not offered.
             f.resourceError = std::make_exception_ptr(StartupResourceFailure(
                 std::make_exception_ptr(ServiceError("translation_assets_missing", "missing")), true));
         },
         "translation_assets_missing", StartupStage::translation, true},
        {"speech resources",
         [](ModelFixture& f) {
             f.resourceStages = {StartupStage::speech};
             f.resourceError = std::make_exception_ptr(StartupResourceFailure(
                 std::make_exception_ptr(ServiceError("speech_assets_missing", "missing")), false));
         },
         "speech_assets_missing", StartupStage::speech, false},
        {"preparation", [](ModelFixture& f) { f.prepareError = ServiceError("engine_create", "no engine"); },
         "engine_create", StartupStage::connecting, false},
        {"microphone permission",
         [](ModelFixture& f) {
             f.microphone = MicrophoneAuthorization::denied;
             // The default source is system audio, as the first test's label shows, so the denied
             // permission matters only once the microphone is stored as the source.
             f.storePreferences([](AppPreferences& p) { p.configuration.source = TavikServices::CaptureSourceKind::microphone; });
         },
         "microphone_permission", StartupStage::permission, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets a fixture of its own, so neither a notice nor a log line carries over
        // from the case before.
        ModelFixture f;
        c.arrange(f);
        auto model = f.make();
        model->start(false);
        ASSERT_TRUE(f.reach(DesktopState::paused));
        EXPECT_EQ(reasonOf(model), c.reason);
        EXPECT_EQ(model->startupFailureStage(), c.failureStage);
        EXPECT_EQ(model->canUseOriginalOnly(), c.originalOnlyOffered);
        ASSERT_FALSE(f.systemLog().empty());
        // Unlike a stop by the user, which leaves the system log empty, a failed start is logged
        // with the same code that the notice shows.
        EXPECT_EQ(f.systemLog().back(), "session event=stopped code=" + c.reason);
        EXPECT_FALSE(f.console->all().empty());
    }
}

TEST(DesktopModelRun, RefusedStartsChangeOnlyTheNotice) {
    ModelFixture f;
    f.storePreferences([](AppPreferences& p) { p.configuration.source = TavikServices::CaptureSourceKind::both; });
    auto model = f.make();
    // Loading may replace the stored value. The refusal can be provoked only while "both"
    // survives, so the test is skipped otherwise.
    if (model->preferences().configuration.source != TavikServices::CaptureSourceKind::both) GTEST_SKIP() << "the stored source was sanitised";
    model->start(false);
    // No loop turn is needed: start() refuses before it returns. The generation stays 0 because no
    // run began.
    EXPECT_EQ(model->state(), DesktopState::idle);
    EXPECT_EQ(reasonOf(model), "configuration.single_source");
    EXPECT_EQ(model->generation(), 0u);
}

TEST(DesktopModelRun, TestFileRunsAFileSessionWithoutLookingUpTheMicrophone) {
    ModelFixture f;
    // The first --test-file wins, so x.wav is expected and y.wav is ignored; the unrelated
    // argument before it must not disturb the search.
    f.arguments = {"--settings", "--test-file", "x.wav", "--test-file", "y.wav"};
    // The remembered microphone is unplugged; a file run does not need it.
    f.storePreferences([](AppPreferences& p) {
        p.configuration.source = TavikServices::CaptureSourceKind::microphone;
        // f.devices is empty, so no device has this UID. A microphone run with these preferences
        // would be refused with microphone_unavailable, as a later test shows.
        p.microphoneUID = "usb-mic";
    });
    auto model = f.make();
    ASSERT_TRUE(model->testFile());
    EXPECT_TRUE(model->testFile()->ends_with("/x.wav"));
    model->start(false);
    ASSERT_TRUE(f.reach(DesktopState::running));
    // Preparation has to happen exactly once, and the checks below index the first entry.
    ASSERT_EQ(f.prepared.size(), 1u);
    // The file replaces the stored microphone in the configuration handed to the preparation, and
    // no device ID is filled in.
    EXPECT_EQ(f.prepared[0].source, TavikServices::CaptureSourceKind::file);
    EXPECT_EQ(f.prepared[0].fileURL, model->testFile());
    EXPECT_FALSE(f.prepared[0].microphoneDeviceID);
    EXPECT_EQ(model->session()->configuration().source, TavikServices::CaptureSourceKind::file);
    EXPECT_FALSE(model->hasMicrophoneMonitor());
}

TEST(DesktopModelRun, TestFilePathsComeBackUnchangedFromTheirURL) {
    // Each name holds characters that mean something in a URL. Without escaping the percent sign,
    // take%41.wav would come back as takeA.wav and x%2Fy.wav would gain a slash; # and ? would cut
    // the path short. The literal for the non-ASCII name is split because b and e are hex digits
    // and would otherwise extend the \xBC escape.
    for (const std::string name : {"take%41.wav", "100%.wav", "a b#1?.wav", "\xC3\xBC" "ber.wav", "/tmp/x%2Fy.wav"}) {
        ModelFixture f;
        f.arguments = {"--test-file", name};
        auto model = f.make();
        ASSERT_TRUE(model->testFile()) << name;
        // Relative names are resolved against the current directory, while /tmp/x%2Fy.wav is
        // absolute already and stays as it is.
        EXPECT_EQ(TavikServices::filePathOfURL(*model->testFile()), std::filesystem::absolute(name).string()) << name;
    }
}

// With no value after the flag there is no test file, and the search must not read past the end of
// the arguments.
TEST(DesktopModelRun, TestFileAsTheLastArgumentNamesNothing) {
    ModelFixture f;
    f.arguments = {"--test-file"};
    EXPECT_FALSE(f.make()->testFile());
}

TEST(DesktopModelRun, UnpluggedMicrophoneRefusesALiveStart) {
    ModelFixture f;
    f.storePreferences([](AppPreferences& p) {
        p.configuration.source = TavikServices::CaptureSourceKind::microphone;
        p.microphoneUID = "usb-mic";
    });
    // Another microphone is present, which shows that the model refuses instead of falling back to
    // a device the user did not choose.
    f.devices = {{7, "built-in"}};
    auto model = f.make();
    model->start(false);
    EXPECT_EQ(model->state(), DesktopState::idle);
    EXPECT_EQ(reasonOf(model), "microphone_unavailable");
    // The refused start still counts as a request, so intent rises to 1 although the state stays
    // idle.
    EXPECT_EQ(model->intent(), 1u);
}

TEST(DesktopModelRun, SkippedAudioShowsWholeSecondsRoundedUp) {
    struct Case {
        SampleRange range;
        std::string seconds;
    };
    // The length is the end minus the start, at 16000 samples a second and rounded up: 16001
    // samples give 2, one sample gives 1, and 100 to 16100 is 16000 samples, so 1.
    const std::vector<Case> cases = {
        {{0, 0}, "0"}, {{0, 1}, "1"}, {{0, 16000}, "1"}, {{0, 16001}, "2"}, {{100, 16100}, "1"},
        {{16001, 0}, "0"}, // an end below its start is no range at all
    };
    ModelFixture f;
    auto model = f.make();
    model->start(false);
    ASSERT_TRUE(f.reach(DesktopState::running));
    // The callback is tied to the generation passed here, which is 1. The end of the test relies
    // on that when it keeps using the callback in the second run.
    auto skipped = model->audioSkippedCallback(model->generation());
    for (const auto& c : cases) {
        // Starts the callback on a pool thread instead of the main loop. runUntil keeps turning
        // the loop meanwhile, so that work handed back to the model can finish.
        auto task = spawn(ThreadPool::shared().executor(), skipped(0, c.range));
        f.runUntil([&] { return task.isDone(); });
        ASSERT_EQ(reasonOf(model), "soniox_audio_skipped");
        EXPECT_EQ(model->notice()->arguments.at("seconds"), c.seconds);
    }
    // A callback of an earlier run changes nothing.
    model->stop(false);
    ASSERT_TRUE(f.reach(DesktopState::paused));
    // The new start clears the old notice and makes the generation 2. The callback still belongs
    // to 1, so its 32000 samples, which would read as 2 seconds, must not bring a notice back.
    model->start(false);
    ASSERT_TRUE(f.reach(DesktopState::running));
    auto stale = spawn(ThreadPool::shared().executor(), skipped(0, SampleRange{0, 32000}));
    f.runUntil([&] { return stale.isDone(); });
    EXPECT_EQ(reasonOf(model), "-");
}

TEST(DesktopModelRun, AFailedTranslationIsTheSessionsIssueAndACancelledOneIsNot) {
    ModelFixture f;
    auto model = f.make();
    model->start(false);
    ASSERT_TRUE(f.reach(DesktopState::running));
    auto failed = model->translationFailedCallback(model->generation());
    // A cancelled translation is part of normal operation and must leave no notice. The loop is
    // turned before the check so that a notice on its way would have arrived.
    failed(std::make_exception_ptr(TavikServices::TaskCancelled()));
    f.main->runUntilIdle();
    EXPECT_EQ(reasonOf(model), "-");
    // The arguments have to reach the notice unchanged, because its message is built from them.
    const TavikServices::ServiceError::Arguments named{{"program", "apertium-tagger"}, {"detail", "what(): locale"}};
    failed(std::make_exception_ptr(TavikServices::ServiceError("translation_program_stopped", "stopped", std::nullopt, named)));
    f.main->runUntilIdle();
    ASSERT_EQ(reasonOf(model), "translation_program_stopped");
    EXPECT_EQ(model->notice()->arguments, named);
    // The program's name must appear in the text shown to the user, not just in the arguments.
    EXPECT_NE(model->notice()->message(DesktopLocalization::english()).find("apertium-tagger"), std::string::npos);
}

TEST(DesktopModelRun, RestartStartsTheNextGeneration) {
    ModelFixture f;
    auto model = f.make();
    model->start(false);
    ASSERT_TRUE(f.reach(DesktopState::running));
    model->stop(false);
    // Asked for while the stop is still under way, so the restart has to wait as a task until the
    // first session has ended.
    model->restartSession();
    EXPECT_TRUE(model->hasRestartTask());
    // Checking the generation together with the state makes sure that the second session is
    // running, not the first.
    ASSERT_TRUE(f.runUntil([&] { return model->generation() == 2 && model->state() == DesktopState::running; }));
    EXPECT_FALSE(model->hasRestartTask());
    // A user action after the request drops the restart.
    model->stop(false);
    model->restartSession();
    // Closing the overlay counts as a user action and cancels the pending restart, even though it
    // starts nothing itself.
    model->closeOverlay();
    ASSERT_TRUE(f.reach(DesktopState::paused));
    // Gives a restart that wrongly survived another chance to begin; it would raise the generation
    // to 3.
    f.main->runUntilIdle();
    EXPECT_EQ(model->generation(), 2u);
}

TEST(DesktopModelRun, ShutdownEndsEverything) {
    ModelFixture f;
    // The microphone source is needed because the monitor checked below exists for it; a file
    // session, for one, has none.
    f.storePreferences([](AppPreferences& p) { p.configuration.source = TavikServices::CaptureSourceKind::microphone; });
    auto model = f.make();
    model->start(false);
    ASSERT_TRUE(f.reach(DesktopState::running));
    EXPECT_TRUE(model->hasMicrophoneMonitor());
    EXPECT_TRUE(model->models());
    // shutdown() is asynchronous and runs on the main loop, so the loop must turn until the task
    // is done. The fixture's destructor calls it once more, so a second shutdown has to complete
    // as well.
    auto task = spawn(f.main, model->shutdown());
    ASSERT_TRUE(f.runUntil([&] { return task.isDone(); }));
    EXPECT_EQ(model->state(), DesktopState::quitting);
    EXPECT_FALSE(model->models());
    EXPECT_FALSE(model->hasRestartTask());
    EXPECT_FALSE(model->hasExpiryTask());
    EXPECT_FALSE(model->hasMicrophoneMonitor());
    EXPECT_FALSE(model->session());
    // After shutdown a request for the overlay is ignored, so nothing can reopen it while the
    // application quits.
    model->requestOverlay();
    EXPECT_FALSE(model->overlayRequested());
    EXPECT_TRUE(f.systemLog().empty());
}

TEST(DesktopModelRun, RevokedMicrophoneStopsTheSession) {
    ModelFixture f;
    f.storePreferences([](AppPreferences& p) { p.configuration.source = TavikServices::CaptureSourceKind::microphone; });
    auto model = f.make();
    model->start(false);
    ASSERT_TRUE(f.reach(DesktopState::running));
    // Moves the virtual clock, so the monitor's next look at the permission comes without real
    // waiting.
    f.advance(std::chrono::seconds(2)); // still authorised: nothing changes
    EXPECT_EQ(model->state(), DesktopState::running);
    f.microphone = MicrophoneAuthorization::denied;
    f.advance(std::chrono::seconds(2));
    // The notice is there before the stop has finished, and the check after reach() shows that the
    // stop does not clear it.
    EXPECT_EQ(reasonOf(model), "microphone_revoked");
    ASSERT_TRUE(f.reach(DesktopState::paused));
    EXPECT_EQ(reasonOf(model), "microphone_revoked");
}

// Nothing is stored beforehand, which makes this a first start: make() itself fits the defaults to
// what is installed and saves the result, without any call to start().
TEST(DesktopModelRun, FirstStartFitsTheDefaultsToTheInstalledRecogniserAndTranslator) {
    ModelFixture f;
    f.speech->statuses.erase("zh-CN");
    // Overrides the installed status the fixture sets. Chinese is now merely supported while
    // Spanish is installed, so the target becomes es-ES.
    f.translator->setStatus("en-US", "zh-CN", tavik::platform::TranslationPairStatus::supported);
    f.translator->setStatus("en-US", "es-ES", tavik::platform::TranslationPairStatus::installed);
    auto model = f.make();
    const auto& configuration = model->preferences().configuration;
    EXPECT_EQ(configuration.locale, "en-US");
    // Without the Chinese recogniser only en-US is left, so the candidates end up empty and the
    // single locale is used.
    EXPECT_EQ(configuration.candidates, std::vector<std::string>{});
    EXPECT_EQ(configuration.translation, TavikServices::TranslationService::system);
    EXPECT_EQ(configuration.target, "es-ES");
    EXPECT_TRUE(f.store->data(preferencesKey));
}

TEST(DesktopModelRun, StoredDefaultsWithoutAChineseRecogniserFailWithANotice) {
    ModelFixture f;
    // The empty change still saves the defaults. Stored preferences are not fitted to the
    // installed languages, so zh-CN stays among the candidates and the start runs into it.
    f.storePreferences([](AppPreferences&) {});
    f.speech->statuses.erase("zh-CN");
    // Has to come before make(), which chooses between the real preparation and the scripted one.
    f.useRealStartupResources();
    auto model = f.make();
    ASSERT_EQ(model->preferences().configuration.candidates, (std::vector<std::string>{"en-US", "zh-CN"}));
    model->start(false);
    ASSERT_TRUE(f.reach(DesktopState::paused));
    EXPECT_EQ(reasonOf(model), "unsupported_locale");
    EXPECT_EQ(model->startupFailureStage(), StartupStage::speech);
    // Leaving out the translation would not help, as it is the recogniser that is missing.
    EXPECT_FALSE(model->canUseOriginalOnly());
    // Resources are prepared before the session, so their failure means that no session
    // preparation was attempted.
    EXPECT_TRUE(f.prepared.empty());
}

TEST(DesktopModelRun, AWebTranslatorWithoutItsKeyOffersTheOriginalTextOnly) {
    ModelFixture f;
    f.storePreferences([](AppPreferences& p) {
        // With a single installed locale the speech stage passes, which leaves the translator as
        // the only thing that can fail.
        p.configuration.candidates.clear();
        p.configuration.locale = "en-US";
        p.configuration.translation = TavikServices::TranslationService::web;
    });
    f.useRealStartupResources(); // in an environment without TAVIK_GOOGLE_API_KEY
    auto model = f.make();
    model->start(false);
    ASSERT_TRUE(f.reach(DesktopState::paused));
    EXPECT_EQ(reasonOf(model), "google_credential");
    EXPECT_TRUE(model->canUseOriginalOnly());
    EXPECT_TRUE(f.prepared.empty());

    // Passing true starts with the original text only: the session is prepared with translation
    // none, while the stored preference keeps the web translator.
    model->start(true);
    ASSERT_TRUE(f.reach(DesktopState::running));
    ASSERT_EQ(f.prepared.size(), 1u);
    EXPECT_EQ(f.prepared.back().translation, TavikServices::TranslationService::none);
    EXPECT_TRUE(model->originalOnlySession());
    EXPECT_FALSE(model->translationEnabled());
    EXPECT_EQ(model->captionMode(), "original");

    // The choice holds for that session only: once it ended, the stored choice shows again.
    model->stop(false);
    ASSERT_TRUE(f.reach(DesktopState::paused));
    EXPECT_FALSE(model->originalOnlySession());
    EXPECT_TRUE(model->translationEnabled());
    EXPECT_EQ(model->captionMode(), model->preferences().appearance.mode);
}

// A model whose session captures `application`, started.
std::shared_ptr<DesktopModel> startCapturing(ModelFixture& f, const std::string& application) {
    // Stored before make(), which reads the preferences.
    f.storePreferences([&](AppPreferences& p) {
        p.configuration.source = TavikServices::CaptureSourceKind::system;
        p.configuration.applicationExecutable = application;
    });
    auto model = f.make();
    // The loop has not turned when this returns, so callers wait for running themselves.
    model->start(false);
    return model;
}

TEST(DesktopModelRun, TheCapturedApplicationEndingStopsTheSessionQuietly) {
    const std::string player = "/usr/bin/player";
    // ended is the program the scan reports. noProcessLeft tells whether the fixture also answers
    // that it no longer runs.
    struct Case {
        const char* name;
        std::string ended;
        bool noProcessLeft;
        DesktopState state;
    };
    const Case cases[] = {
        {"its last process ended", player, true, DesktopState::paused},
        {"another of its processes still runs", player, false, DesktopState::running},
        {"another application ended", "/usr/bin/other", true, DesktopState::running},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ModelFixture f;
        auto model = startCapturing(f, player);
        ASSERT_TRUE(f.programsChanged) << "watched from the start";
        ASSERT_TRUE(f.reach(DesktopState::running));
        // The report alone does not settle it: the model also asks whether the application still
        // runs, and that answer comes from this set. In the second case the player is reported but
        // not inserted, so the session goes on.
        if (c.noProcessLeft) f.endedApplications.insert(c.ended);
        f.programsChanged(ProgramChanges{{}, {c.ended}});
        ASSERT_TRUE(f.reach(c.state));
        // Two cases expect running, which already holds before the report. One more turn lets a
        // wrongly started stop show up in the next check.
        f.main->runUntilIdle();
        EXPECT_EQ(model->state(), c.state);
        EXPECT_EQ(reasonOf(model), "-");
    }
}

// The capture sees the end first when the sound server drops the application's stream before the
// process scan comes (a killed program); either way it is told once, without a notice.
TEST(DesktopModelRun, TheCapturedApplicationEndingIsToldAlikeWhoeverSeesItFirst) {
    const std::string player = "/usr/bin/player";
    struct Case {
        const char* name;
        // watchSees: the process scan reports the end too. watchFirst: it does so before the
        // capture ends, and has no effect unless watchSees is set.
        bool watchSees, watchFirst;
    };
    const Case cases[] = {
        {"the capture alone", false, false},
        {"the capture, then the program watch", true, false},
        {"the program watch, then the capture", true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ModelFixture f;
        auto model = startCapturing(f, player);
        ASSERT_TRUE(f.reach(DesktopState::running));
        // Set before either signal, so the model finds the application gone whichever of them
        // arrives first.
        f.endedApplications.insert(player);
        auto watchSees = [&] {
            f.programsChanged(ProgramChanges{{}, {player}});
            f.main->runUntilIdle();
        };
        if (c.watchSees && c.watchFirst) watchSees();
        // Ends the capture's blocks with an error, the same path a real capture failure takes.
        // This particular error must not turn into a notice.
        f.sessionCapture->end(TavikServices::capturedApplicationEnded());
        ASSERT_TRUE(f.reach(DesktopState::paused));
        // The late report arrives after the session has paused and must not log the end a second
        // time.
        if (c.watchSees && !c.watchFirst) watchSees();
        EXPECT_EQ(reasonOf(model), "-");
        const auto lines = f.console->all();
        EXPECT_EQ(std::count(lines.begin(), lines.end(), "Tavik: captured application ended: stopping the session"), 1);
        // Such a line would mean that the end had been treated as a failure.
        EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                                [](const std::string& line) { return line.starts_with("Tavik: session stopped"); }),
                  0);
        // The application's end says nothing about access to system audio, so that state stays as
        // it was.
        EXPECT_EQ(model->access()->system().kind, CaptureAccess::SystemState::Kind::unverified);
    }
}

// The chosen application's row follows its starts and ends as the process scan reports them, with
// no look of its own at the process table for other programs.
TEST(DesktopModelRun, TheChosenApplicationFollowsItsStartsAndEnds) {
    const std::string player = "/usr/bin/player";
    ModelFixture f;
    f.storePreferences([&](AppPreferences& p) { p.configuration.applicationExecutable = player; });
    f.endedApplications.insert(player);
    auto model = f.make();
    // No session is started in this test: the watch is in place after make() alone, because an
    // application is chosen.
    ASSERT_TRUE(f.programsChanged);
    EXPECT_EQ(model->chosenApplicationRunning(), false);
    // signalled stands for two things: didChange was called, and the model looked whether the
    // application runs. Reports about other programs must cause neither.
    struct Step {
        const char* name;
        ProgramChanges changes;
        bool running; // afterwards
        bool signalled;
    };
    const Step steps[] = {
        {"another program started", {{"/usr/bin/other"}, {}}, false, false},
        {"it started", {{player}, {}}, true, true},
        {"another program ended", {{}, {"/usr/bin/other"}}, true, false},
        {"it ended", {{}, {player}}, false, true},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.name);
        // Updated before the report, as a real process would already have started or ended by the
        // time a scan tells of it.
        if (step.running) f.endedApplications.erase(player);
        else f.endedApplications.insert(player);
        // Remembers the count so far, so that the comparison below sees only the looks this step
        // caused.
        const int checks = f.runningChecks;
        f.changes.clear();
        f.programsChanged(step.changes); // from the scan's thread
        f.main->runUntilIdle();
        EXPECT_EQ(model->chosenApplicationRunning(), step.running);
        EXPECT_EQ(!f.changes.empty(), step.signalled);
        EXPECT_EQ(f.runningChecks > checks, step.signalled);
    }
    // No timer looks again: time passing changes nothing.
    f.endedApplications.erase(player);
    // The player counts as running again by now, yet no report was sent, so the model keeps its
    // last answer.
    f.advance(std::chrono::seconds(10));
    EXPECT_EQ(model->chosenApplicationRunning(), false);
}

TEST(DesktopModelRun, FileSessionEndsByItselfAndDrains) {
    ModelFixture f;
    f.arguments = {"--test-file", "speech.wav"};
    // Five blocks of 1600 silent samples, 8000 in all, after which the capture finishes by itself.
    // No stop() is called, so only that end can bring the model to paused.
    f.captureBlocks = 5;
    auto model = f.make();
    model->start(false);
    ASSERT_TRUE(f.reach(DesktopState::paused));
    EXPECT_EQ(reasonOf(model), "-");
    EXPECT_TRUE(model->snapshot()); // the last snapshot of the run was applied
    // rfind with position 0 tests for a prefix, and the last console line has to carry it.
    EXPECT_EQ(f.console->all().back().rfind("Tavik: session ended; ", 0), 0u); // the registry's summary
}

} // namespace
