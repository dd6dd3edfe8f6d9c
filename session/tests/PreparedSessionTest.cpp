/*
 * Drives a PreparedSession through preparation, start, wait and finish with scripted services in
 * place of the system's. Harness wires the fakes into SessionServices and keeps what they were
 * asked for, while RecordingModels logs the registry calls as short strings. A test changes the
 * harness first and prepares afterwards, because the fakes read its fields when they are called.
 * Work runs on the shared pool, so the logs that the pool writes are locked and tests poll for
 * states they cannot await. Tests that obtain a session pass it to end(), as the callbacks point
 * into the harness.
 */
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "FakeCapture.hpp"
#include "Foundation/ServiceError.hpp"
#include "Gate.hpp"
#include "OnDeviceModels.hpp"
#include "PreparedSession.hpp"
#include "Registry/NativeModels.hpp"
#include "ScriptedRecogniser.hpp"
#include "ScriptedServices.hpp"
#include "speech/FakeSpeech.h"
#include "test_support/TemporaryFolder.hpp"
#include "translation/FakeSystemTranslator.h"

using namespace TavikServices;
using namespace TavikSession;
using tavik::platform::FakeSystemTranslator;
using tavik::platform::TranslationPairStatus;

namespace {

// Runs the operation on the shared pool and blocks the test's thread until it ends. Its failure
// comes out of get() as an exception, which is what codeOf() turns into a code.
template <class T> T await(Async<T> operation) { return spawn(ThreadPool::shared().executor(), std::move(operation)).get(); }

// A registry that records what it is asked, can fail one step and hold its warm-up.
class RecordingModels final : public NativeModels {
public:
    bool hasCachedSpeechDetector() const override { return detector; }
    Async<void> prepare(ModelSelection models, ModelPriority) override {
        // Noted before the throw, so a preparation that fails is still in the log, ahead of the
        // trim that follows it.
        note("prepare", models);
        if (prepareError) throw *prepareError;
        co_return;
    }
    Async<void> retainModels(ModelSelection models) override {
        note("retain", models);
        co_return;
    }
    Async<void> warmup(ModelSelection models, ModelPriority) override {
        note("warmup", models);
        // A warm-up inside a scheduler step cannot be interrupted.
        if (warmupGate) co_await warmupGate->waitIgnoringCancellation();
    }
    Async<void> trimCache() override {
        // A trim has no selection of its own and is noted with a default one, which gives the
        // "trim 00000" that the tests look for.
        note("trim", {});
        co_return;
    }
    Async<std::string> memorySummary() override { co_return std::string("no on-device models loaded"); }

    std::vector<std::string> calls() const {
        // Hands out a copy made under the lock, since a test may poll this while a step on a pool
        // thread is adding to the list.
        std::lock_guard lock(mutex);
        return calls_;
    }

    // The answer to whether a speech detector is cached. Left false, it makes a cloud session that
    // has a speech activity callback report that it uses recognition updates.
    bool detector = false;
    std::optional<ServiceError> prepareError;
    // Empty lets a warm-up end at once. When a test emplaces it before preparing, the warm-up
    // stays suspended until open(), even if its start is cancelled.
    std::optional<TavikServices::testing::Gate> warmupGate;

private:
    // Writes the call and one digit per model, in the order asr, diarization, lid, translation,
    // vad. A retain with only vad selected reads "retain 00001".
    void note(const char* call, ModelSelection m) {
        std::lock_guard lock(mutex);
        std::string flags;
        for (bool flag : {m.asr, m.diarization, m.lid, m.translation, m.vad}) flags += flag ? '1' : '0';
        calls_.push_back(std::string(call) + " " + flags);
    }
    mutable std::mutex mutex;
    std::vector<std::string> calls_;
};

using TavikSession::testing::FakeCapture;

// Starts out as a setup that prepares: a file source, no candidates, and installed speech assets
// and translation pairs. Its lambdas capture `this`, so a harness must not be copied or moved once
// built and has to outlive the session's use of them.
struct Harness {
    Harness() {
        // Both source languages that the tests use can be translated to "es"; a failure case then
        // takes back just the status it is about.
        translator->setStatus("en-US", "es", TranslationPairStatus::installed);
        translator->setStatus("zh-CN", "es", TranslationPairStatus::installed);
        speech->statuses = {{"en-US", tavik::platform::speech::AssetStatus::installed},
                            {"zh-CN", tavik::platform::speech::AssetStatus::installed}};
        configuration.source = CaptureSourceKind::file;
        // Percent-encoded on purpose: the capture must be asked for the decoded path, "/tmp/speech
        // one.wav".
        configuration.fileURL = "file:///tmp/speech%20one.wav";
        configuration.candidates = {};
        configuration.target = "es";
        services.systemTranslator = translator;
        services.speech = speech;
        services.nativeRecognisers = [this](const SessionConfiguration&, const NativeModelsRef&) { return recognisers; };
        services.cloudRecognisers = [this](SonioxConfiguration cloud, bool realtime, SessionServices::Diagnostic) {
            cloudLanguages = cloud.languages;
            cloudRealtime = realtime;
            return recognisers;
        };
        services.auxiliary = [this](const NativeModelsRef&, NativeAuxiliary::Switches chosen) {
            switches = chosen;
            return std::make_shared<TavikServices::testing::ScriptedAuxiliaryFactory>();
        };
        // The count is what the tests check; the selector itself is null.
        services.languageSelector = [this]() -> std::shared_ptr<LanguageSelecting> {
            ++selectors;
            return nullptr;
        };
        services.captureSource = [this](const CaptureRequest& request) {
            requests.push_back(std::string(storedName(request.kind)) + ":" + request.filePath);
            auto capture = std::make_shared<FakeCapture>(blocksPerCapture, live);
            // The request was added just above, so the number counts from one: 2 fails the second
            // capture. Zero matches none, as the size is at least one here.
            if (requests.size() == failingCapture) capture->startError = ServiceError("capture_start", "cannot start");
            captures.push_back(capture);
            return capture;
        };
        // Held by the callback: a capture's pump may still report after the test has ended.
        callbacks.diagnostic = [lines = received](const std::string& line) { lines->add(line); };
        callbacks.stage = [this](PreparationStage stage) { stages.push_back(stage); };
    }

    // The on-device recogniser, its time to get ready on the returned clock.
    std::shared_ptr<tavik::platform::VirtualClock> onDeviceOnAVirtualClock() {
        configuration.backend = TavikServices::RecognitionBackend::onDevice;
        auto clock = std::make_shared<tavik::platform::VirtualClock>();
        // The session's time moves only when a test calls advance(), so a limit of 120 seconds can
        // be reached without waiting for it.
        services.clocks = tavik::platform::Clocks::single(clock);
        return clock;
    }

    std::shared_ptr<PreparedSession> prepare() {
        auto session = await(PreparedSession::prepare(configuration, models, callbacks, services));
        // Copied once the preparation has succeeded: lines that arrive later are found only in
        // `received`, and a preparation that throws leaves this list as it was.
        diagnostics = received->all();
        return session;
    }

    // Locked because lines come from pool threads, and held through a shared pointer by the
    // diagnostic callback, so a late line still has somewhere to go.
    struct Lines {
        std::mutex mutex;
        std::vector<std::string> lines;
        void add(const std::string& line) {
            std::lock_guard lock(mutex);
            lines.push_back(line);
        }
        std::vector<std::string> all() {
            std::lock_guard lock(mutex);
            return lines;
        }
    };

    std::shared_ptr<FakeSystemTranslator> translator = FakeSystemTranslator::make();
    std::shared_ptr<tavik::platform::speech::FakeSpeechSystem> speech =
        std::make_shared<tavik::platform::speech::FakeSpeechSystem>();
    std::shared_ptr<TavikServices::testing::ScriptedRecogniserFactory> recognisers = std::make_shared<TavikServices::testing::ScriptedRecogniserFactory>();
    std::shared_ptr<RecordingModels> models = std::make_shared<RecordingModels>();
    SessionConfiguration configuration;
    SessionServices services;
    PreparedSession::Callbacks callbacks;
    std::shared_ptr<Lines> received = std::make_shared<Lines>();
    std::vector<std::string> diagnostics; // those of the preparation
    std::vector<PreparationStage> stages;
    std::vector<std::string> requests;
    std::vector<std::shared_ptr<FakeCapture>> captures;
    // Stays empty until the auxiliary factory is asked for, so an empty value shows that the
    // preparation did without it.
    std::optional<NativeAuxiliary::Switches> switches;
    std::vector<std::string> cloudLanguages;
    std::optional<bool> cloudRealtime;
    int selectors = 0;
    std::size_t blocksPerCapture = 3;
    // Read when a capture is made, which happens during preparation; setting it after prepare()
    // changes nothing for that session.
    bool live = false;
    std::size_t failingCapture = 0;
};

// Ends a session and waits until nothing of its runtime runs, so no callback outlives the test.
void end(const std::shared_ptr<PreparedSession>& session) {
    // How the finish ends does not matter here, only that it has ended. The session may already be
    // finished, or its start may have failed, and the steps below must run in those cases too.
    try {
        await(session->finish(false));
    } catch (...) {
    }
    // The runtime has to be idle before the core is closed and the harness goes away.
    await(session->runtime()->idle());
    session->core()->close();
}

// Gives the code of a ServiceError, "cancelled" for a cancelled task and "none" when the action
// returns. Another kind of exception passes through and fails the test.
std::string codeOf(const std::function<void()>& action) {
    try {
        action();
    } catch (const ServiceError& error) {
        return error.code();
    } catch (const TaskCancelled&) {
        return "cancelled";
    }
    return "none";
}

// A file source without a URL is refused before the first stage is announced, a line is reported
// or the registry is called.
TEST(PreparedSessionPrepare, InvalidConfigurationReportsNothing) {
    Harness h;
    h.configuration.source = CaptureSourceKind::file;
    h.configuration.fileURL.reset();
    EXPECT_EQ(codeOf([&] { h.prepare(); }), "configuration");
    EXPECT_TRUE(h.stages.empty());
    EXPECT_TRUE(h.received->all().empty());
    EXPECT_TRUE(h.models->calls().empty());
}

TEST(PreparedSessionPrepare, SystemRecogniserWithTwoCandidates) {
    Harness h;
    h.configuration.candidates = {"en-US", "zh-CN"};
    auto session = h.prepare();
    EXPECT_EQ(h.stages, (std::vector<PreparationStage>{PreparationStage::resources, PreparationStage::models}));
    EXPECT_EQ(h.diagnostics.front(), "Apertium strategy=system_default");
    auto lineStarting = [&](const std::string& prefix) {
        return std::find_if(h.diagnostics.begin(), h.diagnostics.end(),
                            [&](const std::string& line) { return line.rfind(prefix, 0) == 0; });
    };
    ASSERT_NE(lineStarting("Models warmed: "), h.diagnostics.end());
    // A missing "Models loaded: " line would give end(), which is not below the other iterator, so
    // this checks that the line exists as well as its place.
    EXPECT_LT(lineStarting("Models loaded: "), lineStarting("Models warmed: "));
    // Candidates then the locale, each prepared once.
    auto calls = h.speech->calls();
    EXPECT_NE(std::find(calls.begin(), calls.end(), "status zh-CN"), calls.end());
    EXPECT_NE(std::find(calls.begin(), calls.end(), "status en-US"), calls.end());
    // With two candidates the language has to be chosen, hence one selector, and auxiliary
    // analysis with language selection switched on below.
    EXPECT_EQ(h.selectors, 1);
    ASSERT_TRUE(h.switches);
    EXPECT_TRUE(h.switches->languageSelection);
    EXPECT_TRUE(h.switches->speechDetection);
    EXPECT_FALSE(h.switches->realtime);
    // The system recognises and translates here, so the registry has nothing to prepare or warm
    // up. Only the vad flag, the last digit, is set, and only in what it is told to retain.
    EXPECT_EQ(h.models->calls(), (std::vector<std::string>{"retain 00001", "prepare 00000", "warmup 00000"}));
    EXPECT_EQ(h.requests, (std::vector<std::string>{"file:/tmp/speech one.wav"}));
    EXPECT_EQ(session->captures().size(), 1u);
    end(session);
}

// One candidate leaves nothing to choose: it becomes the locale, the candidate list is emptied,
// and neither the selector nor the auxiliary factory is asked for.
TEST(PreparedSessionPrepare, SingleCandidateNeedsNoSelectorNorAuxiliary) {
    Harness h;
    h.configuration.candidates = {"en-US"};
    auto session = h.prepare();
    EXPECT_EQ(session->configuration().locale, "en-US");
    EXPECT_TRUE(session->configuration().candidates.empty());
    EXPECT_EQ(h.selectors, 0);
    EXPECT_FALSE(h.switches);
    end(session);
}

TEST(PreparedSessionPrepare, CloudRecogniserSkipsTheSystemChecks) {
    Harness h;
    h.configuration.backend = TavikServices::RecognitionBackend::cloud;
    h.configuration.source = CaptureSourceKind::both;
    h.configuration.fileURL.reset();
    h.configuration.candidates = {"en-US", "zh-CN"};
    // The callback is what makes the preparation look for a cached speech detector. The registry
    // has none, so the first diagnostic names the fallback.
    h.callbacks.speechActivity = [](const SpeechActivity&) {};
    auto session = h.prepare();
    // Both fakes are in place and would answer; the counts show that a cloud session does not ask
    // them.
    EXPECT_EQ(h.translator->statusQueries(), 0u);
    EXPECT_TRUE(h.speech->calls().empty());
    EXPECT_EQ(h.diagnostics.front(), "Subtitle activity: no cached VAD; using recognition updates");
    EXPECT_EQ(h.models->calls().front(), "retain 00000");
    EXPECT_FALSE(h.switches);
    EXPECT_EQ(h.selectors, 0);
    // The cloud service is given bare languages, not locales: "en-US" becomes "en" and "zh-CN"
    // becomes "zh".
    EXPECT_EQ(h.cloudLanguages, (std::vector<std::string>{"en", "zh"}));
    EXPECT_EQ(h.cloudRealtime, true);
    // Two sources make two captures, the microphone first. Nothing follows the colon because
    // neither has a file path.
    EXPECT_EQ(h.requests, (std::vector<std::string>{"mic:", "system:"}));
    end(session);
}

TEST(PreparedSessionPrepare, FailuresReachTheCallerUnchanged) {
    struct Case {
        const char* name;
        std::function<void(Harness&)> arrange;
        std::string code;
        // Whether the registry's last call must be a trim. Of these cases only the failed model
        // load expects one; the other three fail without it.
        bool trimmed;
    };
    const std::vector<Case> cases = {
        {"pair missing", [](Harness& h) { h.translator->setStatus("en-US", "es", TranslationPairStatus::supported); },
         "translation_assets_missing", false},
        {"assets missing",
         [](Harness& h) { h.speech->statuses["en-US"] = tavik::platform::speech::AssetStatus::supported; },
         "speech_assets_missing", false},
        {"model load", [](Harness& h) { h.models->prepareError = ServiceError("model_missing", "gone"); },
         "model_missing", true},
        {"web translator missing", [](Harness& h) { h.configuration.translation = TavikServices::TranslationService::web; }, "translation_unavailable",
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Harness h;
        // Applied to a fresh harness before preparing, so one case's change cannot reach the next.
        c.arrange(h);
        EXPECT_EQ(codeOf([&] { h.prepare(); }), c.code);
        auto calls = h.models->calls();
        // The emptiness check comes first because back() on an empty list is undefined, and a
        // start refused early may have made no calls.
        EXPECT_EQ(!calls.empty() && calls.back() == "trim 00000", c.trimmed);
        // Whichever step failed, no capture may have been asked for by then.
        EXPECT_TRUE(h.requests.empty());
    }
}

// Polls until `done` holds, for at most ten seconds.
bool within(const std::function<bool()>& done) {
    // Measured on the real steady clock: a session's virtual clock stands still while a test
    // polls, so a limit taken from it would never pass.
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done()) {
        if (std::chrono::steady_clock::now() > limit) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// A warm-up that never ends (a decoder that does not stop) does not hold the start: the start fails
// once the recogniser's time to get ready has passed on the session's clock, or returns at once when
// it is cancelled. The abandoned warm-up trims the cache when it ends.
TEST(PreparedSessionPrepare, AWarmUpThatNeverEndsHoldsNoStart) {
    for (const bool cancelled : {false, true}) {
        SCOPED_TRACE(cancelled ? "cancelled" : "deadline");
        Harness h;
        auto clock = h.onDeviceOnAVirtualClock();
        h.models->warmupGate.emplace();
        // Spawned rather than run through h.prepare(), which would block this thread before it
        // could cancel the start or move the clock.
        Task<std::shared_ptr<PreparedSession>> preparing =
            spawn(ThreadPool::shared().executor(), PreparedSession::prepare(h.configuration, h.models, h.callbacks, h.services));
        // Both conditions are needed. The warm-up must be waiting at the gate, and the deadline
        // must already be set: advancing the clock before that would place the timer 120 seconds
        // after the jump, where nothing would reach it.
        ASSERT_TRUE(within([&] { return h.models->warmupGate->waiting() == 1 && clock->pendingTimers() == 1; }));
        if (cancelled) {
            preparing.cancel();
        } else {
            clock->advance(std::chrono::seconds(120));
        }
        // Checked before get(), so a start that is still held fails the test instead of hanging
        // it.
        ASSERT_TRUE(within([&] { return preparing.isDone(); })) << "the start is still held";
        try {
            preparing.get();
            ADD_FAILURE() << "the start succeeded";
        } catch (const ServiceError& error) {
            EXPECT_FALSE(cancelled);
            EXPECT_EQ(error.description(),
                      "asr_prepare_timeout: The on-device recogniser (nemotron-0.6b) for en-US was not ready within 120 seconds");
        } catch (const TaskCancelled&) {
            EXPECT_TRUE(cancelled);
        }
        EXPECT_TRUE(h.requests.empty());
        // The start has already returned but its warm-up is still at the gate. The trim can be
        // noted only after this, at a moment the test does not control, so it is polled for.
        h.models->warmupGate->open();
        EXPECT_TRUE(within([&] { return h.models->calls().back() == "trim 00000"; }));
    }
}

// A recogniser load that holds its thread until it is let go, as a load that never ends does.
class HeldLoad {
public:
    // Blocks the thread itself, not just a coroutine, so a cancellation cannot get through. The
    // count lets a test see that a load has arrived. The wait releases the mutex, which leaves
    // letGo() and held() free to take it.
    void hold() {
        std::unique_lock lock(mutex_);
        ++held_;
        changed_.wait(lock, [&] { return open_; });
        --held_;
    }
    void letGo() {
        const std::lock_guard lock(mutex_);
        // Not reset, so a load that comes after this passes straight through hold().
        open_ = true;
        changed_.notify_all();
    }
    int held() {
        const std::lock_guard lock(mutex_);
        return held_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool open_ = false;
    int held_ = 0;
};

// A model load that never ends, left running by a start that gave up on it, holds the registry's one
// inference scheduler; no later start waits behind it in silence. After a start that ran out of
// time, the next one fails at once naming the step; after a cancelled start, the next one waits for
// it within its own time, saying so, and the one after that fails at once. Once the load ends, a
// start gets ready again.
TEST(PreparedSessionPrepare, AModelLoadAStartGaveUpOnHoldsNoLaterStart) {
    const std::string held = "model_load_running: An earlier start gave up on its models while loading the on-device "
                             "models, and that step has not ended: it holds the on-device models, so no start can use "
                             "them until it ends or Tavik is restarted";
    for (const bool cancelled : {false, true}) {
        SCOPED_TRACE(cancelled ? "cancelled" : "deadline");
        Harness h;
        auto clock = h.onDeviceOnAVirtualClock();
        tavik::test_support::TemporaryFolder folder{"tavik-held-load"};
        // The three files hold only "x": the loader below ignores the folder it is given.
        for (const char* file : {"config.json", "model.safetensors", "vocab.txt"}) std::ofstream(folder / file) << "x";
        auto load = std::make_shared<HeldLoad>();
        TavikOnDevice::NativeModels::Loaders loaders;
        // The load gives no model when it is let go. That is enough here, since the test prepares
        // sessions but never starts one.
        loaders.recognizer = [load](const std::filesystem::path&) -> std::shared_ptr<TavikNemotron::NemotronASRModel> {
            load->hold();
            return nullptr;
        };
        auto detector = TavikOnDevice::SpeechDetector::make(folder / "vad.onnx", [](const std::filesystem::path&) {
            return std::make_unique<tavik::platform::FakeVoiceActivityModel>();
        });
        // The on-device registry itself rather than RecordingModels, because the test is about its
        // scheduler staying held. All the starts of one pass share it.
        const auto registry = TavikOnDevice::NativeModels::make(ModelRepository(folder / "hub", {}, false),
                                                                {{"nemotron-3.5", folder.path()}}, 0, std::move(loaders),
                                                                nullptr, std::move(detector));
        const NativeModelsRef models = onDeviceModels(registry);
        // Returns the running task, so a test can cancel a start or move the clock while it is
        // held.
        auto start = [&] {
            return spawn(ThreadPool::shared().executor(), PreparedSession::prepare(h.configuration, models, h.callbacks, h.services));
        };
        // Puts the end of a start into one string: its error description, "cancelled" or "ready".
        // One that has not ended within ten seconds gives "still held", so get() is not called on
        // it.
        auto outcome = [&](Task<std::shared_ptr<PreparedSession>>& preparing) {
            if (!within([&] { return preparing.isDone(); })) return std::string("still held");
            try {
                preparing.get();
            } catch (const ServiceError& error) {
                return error.description();
            } catch (const TaskCancelled&) {
                return std::string("cancelled");
            }
            return std::string("ready");
        };
        const std::string late = "asr_prepare_timeout: The on-device recogniser (nemotron-0.6b) for en-US was not ready "
                                 "within 120 seconds";

        auto first = start();
        // The load must hold its thread and the deadline be set before either ending is tried;
        // otherwise the start could end without leaving a load behind.
        ASSERT_TRUE(within([&] { return load->held() == 1 && clock->pendingTimers() == 1; }));
        if (cancelled) first.cancel();
        else clock->advance(std::chrono::seconds(120));
        EXPECT_EQ(outcome(first), cancelled ? "cancelled" : late);
        // The first start's timer must be gone before the second sets its own. Otherwise the wait
        // for one pending timer below could be met by the old one, and the clock would move too
        // early.
        ASSERT_TRUE(within([&] { return clock->pendingTimers() == 0; }));
        if (cancelled) {
            auto second = start();
            // The load still holds the scheduler, so the second start can only wait. This timer is
            // its own limit, and passing it gives the same timeout error as a first start would
            // get.
            ASSERT_TRUE(within([&] { return clock->pendingTimers() == 1; }));
            clock->advance(std::chrono::seconds(120));
            EXPECT_EQ(outcome(second), late);
            const auto lines = h.received->all();
            EXPECT_NE(std::find(lines.begin(), lines.end(),
                                "Models: waiting for a step an earlier start left running (loading the on-device models)"),
                      lines.end());
        }
        auto next = start();
        // The clock is not moved for this start: it has to fail by itself, with the error that
        // names the step still running.
        EXPECT_EQ(outcome(next), held);
        // Still one: the later starts did not begin loads of their own.
        EXPECT_EQ(load->held(), 1);

        load->letGo();
        std::string last;
        // The registry is freed some time after letGo() returns, and a start made before that
        // still gets the held error. Starts are therefore repeated until one answers differently,
        // and `last` keeps that answer for the check below.
        EXPECT_TRUE(within([&] {
            auto again = start();
            last = outcome(again);
            // A start that succeeded leaves a session, which has to be ended before the harness
            // goes away.
            if (last == "ready") end(again.get());
            return last != held;
        }));
        EXPECT_EQ(last, "ready");
    }
}

TEST(PreparedSessionRun, FileRunDrainsAndTearsDownOnce) {
    Harness h;
    auto session = h.prepare();
    await(session->start());
    // Returns by itself because the capture is not live: it offers its three blocks and then ends
    // its stream.
    await(session->wait());
    // Two draining finishes at once share one teardown.
    auto first = spawn(ThreadPool::shared().executor(), session->finish(true));
    auto second = spawn(ThreadPool::shared().executor(), session->finish(true));
    first.get();
    second.get();
    EXPECT_EQ(h.captures[0]->starts, 1);
    auto calls = h.models->calls();
    // The trim is part of the teardown, so a count of one shows that the two finishes did not each
    // run it.
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "trim 00000"), 1);
    // A finished session cannot start again and leaves its captures alone.
    EXPECT_EQ(codeOf([&] { await(session->start()); }), "cancelled");
    EXPECT_EQ(h.captures[0]->starts, 1);
    end(session);
}

TEST(PreparedSessionRun, SecondCaptureFailingAbandonsBoth) {
    Harness h;
    h.configuration.source = CaptureSourceKind::both;
    h.configuration.fileURL.reset();
    // Live, so the first capture is still open when the second fails and cannot have ended by
    // itself.
    h.live = true;
    h.failingCapture = 2;
    auto session = h.prepare();
    EXPECT_EQ(codeOf([&] { await(session->start()); }), "capture_start");
    EXPECT_EQ(h.captures[0]->starts, 1);
    // At least one, because a capture may be stopped more than once on the way down. The second is
    // stopped too, although its start threw.
    EXPECT_GE(h.captures[0]->stops, 1);
    EXPECT_GE(h.captures[1]->stops, 1);
    // A later draining finish awaits the same, abandoned teardown and does not fail.
    EXPECT_EQ(codeOf([&] { await(session->finish(true)); }), "none");
    end(session);
}

TEST(PreparedSessionRun, StopWithoutDrainEndsALiveWait) {
    Harness h;
    h.live = true;
    auto session = h.prepare();
    await(session->start());
    // Runs as its own task because a live capture does not end by itself; waiting here would keep
    // the finish below from being reached.
    auto waiting = spawn(ThreadPool::shared().executor(), session->wait());
    await(session->finish(false));
    // The abandoned capture ends the wait; how its pump ended (cancelled, or refused by the closing
    // runtime) depends on where it was.
    codeOf([&] { waiting.get(); });
    EXPECT_GE(h.captures[0]->stops, 1);
    end(session);
}

// Without a start there is no capture to wait for, and the session can still be finished and
// closed normally.
TEST(PreparedSessionRun, WaitBeforeStartReturnsAtOnce) {
    Harness h;
    auto session = h.prepare();
    await(session->wait());
    await(session->finish(false));
    end(session);
}

} // namespace

namespace {

TEST(PreparedSessionPrepare, WebTranslationKeyComesFromTheEnvironmentWhenSet) {
    struct Case {
        std::map<std::string, std::string> environment;
        // None stands for a variable that is not set, which differs from one set to an empty text.
        std::optional<std::string> key;
    };
    const std::vector<Case> cases = {
        {{}, std::nullopt},
        {{{"TAVIK_GOOGLE_API_KEY", "token"}}, "token"},
        {{{"TAVIK_GOOGLE_API_KEY", ""}}, ""}, // set but empty: no fallback to the default key
    };
    for (const auto& c : cases) {
        Harness h;
        h.configuration.translation = TavikServices::TranslationService::web;
        // The environment is injected, so variables of the process that runs the tests have no
        // effect.
        h.services.environment = [&] { return c.environment; };
        // The outer optional tells whether the translator was asked for at all, the inner one
        // whether it was given a key.
        std::optional<std::optional<std::string>> given;
        h.services.webTranslator = [&](std::optional<std::string> key) -> std::shared_ptr<TranslationProvider> {
            given = key;
            return std::make_shared<TavikServices::testing::ScriptedTranslationProvider>(
                std::vector<TavikServices::testing::ScriptedTranslationProvider::Answer>{});
        };
        auto session = h.prepare();
        // The conversion wraps the case's key in a filled outer optional. For the unset variable
        // this still demands that the translator was asked for, with no key; comparing with a bare
        // nullopt would accept that it never was.
        EXPECT_EQ(given, std::optional<std::optional<std::string>>(c.key));
        end(session);
    }
}

} // namespace
