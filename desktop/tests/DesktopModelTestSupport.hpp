#pragma once

// A desktop model on a manual main loop and a virtual clock, with a session preparation over the
// real engine, scripted recognisers and capture sources that the test controls.

#include <chrono>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "model/DesktopModel.hpp"
#include "preferences/PreferencesDocument.hpp"
#include "run/StartupResources.hpp"
#include "ScriptedRecogniser.hpp"
#include "speech/FakeSpeech.h"
#include "translation/FakeSystemTranslator.h"

namespace TavikDesktop::support {

// Delivers nothing until stopped, or `blocks` silent blocks and then its end; or fails to start with
// `failure`.
class FakeCapture final : public TavikServices::CaptureSource {
public:
    explicit FakeCapture(std::optional<std::size_t> blocks, std::optional<TavikServices::ServiceError> failure = std::nullopt)
        : blocks_(blocks), failure_(std::move(failure)) {}
    const TavikServices::Mailbox<TavikServices::PCMBlock>& blocks() const noexcept override { return mailbox_; }
    TavikServices::Async<void> start() override {
        if (failure_) throw *failure_;
        if (blocks_) {
            for (std::size_t i = 0; i < *blocks_; ++i) {
                TavikServices::PCMBlock block{i * 1600, std::vector<float>(1600, 0.0f)};
                mailbox_.offer(std::move(block));
            }
            mailbox_.finish();
        }
        co_return;
    }
    TavikServices::Async<void> stop() override {
        mailbox_.finish();
        co_return;
    }
    // Ends the blocks with `error` while capturing, as a capture's own failure does.
    void end(const TavikServices::ServiceError& error) { mailbox_.finish(std::make_exception_ptr(error)); }

private:
    TavikServices::Mailbox<TavikServices::PCMBlock> mailbox_{64};
    std::optional<std::size_t> blocks_;
    std::optional<TavikServices::ServiceError> failure_;
};

struct ModelFixture {
    std::shared_ptr<tavik::platform::ManualMainLoop> main = std::make_shared<tavik::platform::ManualMainLoop>();
    std::shared_ptr<tavik::platform::VirtualClock> clock = std::make_shared<tavik::platform::VirtualClock>();
    std::shared_ptr<tavik::platform::MemorySettingsStore> store = std::make_shared<tavik::platform::MemorySettingsStore>();
    std::shared_ptr<tavik::platform::SettingsStore> settings; // the model's store instead of `store`, when set
    std::shared_ptr<tavik::platform::RecordingSystemLog> log = std::make_shared<tavik::platform::RecordingSystemLog>();
    // Console lines, written from any thread.
    struct Console {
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
    std::shared_ptr<Console> console = std::make_shared<Console>();
    std::shared_ptr<tavik::platform::FakeSystemTranslator> translator = tavik::platform::FakeSystemTranslator::make();
    std::shared_ptr<tavik::platform::speech::FakeSpeechSystem> speech =
        std::make_shared<tavik::platform::speech::FakeSpeechSystem>();
    MicrophoneAuthorization microphone = MicrophoneAuthorization::authorized;
    std::vector<std::string> arguments;
    // The process environment: the cloud recogniser and the web translator are set up.
    std::map<std::string, std::string> environment = {{"TAVIK_GOOGLE_API_KEY", "key-123"},
                                                      {"TAVIK_SONIOX_KEY_URL", "https://keys.example/temporary"},
                                                      {"TAVIK_SONIOX_ORIGIN", "https://tavik.example"},
                                                      {"TAVIK_SONIOX_STREAM_URL", "wss://stream.example/listen"}};
    std::vector<DesktopModel::MicrophoneDevice> devices;
    std::optional<std::size_t> captureBlocks; // none: live captures
    std::optional<TavikServices::ServiceError> captureError; // the session's capture fails to start with it
    std::shared_ptr<FakeCapture> sessionCapture;              // the last session's capture
    std::vector<TavikSession::SessionConfiguration> prepared;
    std::optional<TavikServices::ServiceError> prepareError;
    // Resource preparation: the stages to report, then the error to throw, if any.
    std::vector<StartupStage> resourceStages;
    std::exception_ptr resourceError;
    std::function<void()> duringResources; // what the preparation installs, say

    // Set: the real start-up resource preparation over these services instead of the script above.
    std::optional<StartupServices> startupServices;
    std::vector<DesktopModel::Change> changes;
    // Applications with no process left, and the model's watch of programs starting and ending
    // while it holds one (called as the port's scan thread would).
    std::set<std::string> endedApplications;
    std::function<void(const ProgramChanges&)> programsChanged;
    int runningChecks = 0; // looks at whether an application runs
    std::shared_ptr<DesktopModel> model;

    // The real start-up resource preparation over this fixture's recogniser and translator.
    void useRealStartupResources() {
        startupServices = StartupServices::over(speech, translator, main);
        startupServices->window.clock = clock;
    }

    ModelFixture() {
        translator->setStatus("en-US", "zh-CN", tavik::platform::TranslationPairStatus::installed);
        speech->statuses = {{"en-US", tavik::platform::speech::AssetStatus::installed},
                            {"zh-CN", tavik::platform::speech::AssetStatus::installed}};
    }

    // Stores the default preferences as changed by `change`.
    void storePreferences(const std::function<void(AppPreferences&)>& change) {
        AppPreferences preferences = AppPreferences::defaults("/tmp/tavik-models");
        change(preferences);
        ASSERT_TRUE(PreferencesDocument(*store, preferences, {}).save(preferences));
    }
    ~ModelFixture() {
        if (model) {
            model->didChange = nullptr; // it may name the test's locals, gone by now
            auto task = TavikServices::spawn(main, model->shutdown());
            runUntil([&] { return task.isDone(); });
        }
    }

    std::shared_ptr<DesktopModel> make() {
        DesktopModel::Environment environment;
        environment.main = main;
        environment.uptime = clock;
        environment.continuous = clock;
        environment.defaults = settings ? settings : store;
        environment.arguments = arguments;
        environment.environment = this->environment;
        environment.inputDevices = [this] { return devices; };
        environment.applicationRunning = [this](const std::string& application) {
            ++runningChecks;
            return !endedApplications.contains(application);
        };
        environment.watchApplications = [this](std::function<void(const ProgramChanges&)> changed) -> tavik::platform::Observation {
            programsChanged = std::move(changed);
            return tavik::platform::Observation([this] { programsChanged = nullptr; });
        };
        environment.speech = speech;
        environment.translator = translator;
        auto console = this->console;
        environment.diagnostics = std::make_shared<const DiagnosticSink>(DiagnosticSink::Outputs{
            [log = log] { return log; }, [console](const std::string& line) { console->add(line); }});
        auto access = CaptureAccess::make(CaptureAccess::Operations{
            [this] { return microphone; }, []() -> TavikServices::Async<bool> { co_return false; },
            [this](std::optional<std::string>) { return std::make_shared<FakeCapture>(captureBlocks); }});
        auto feedback = ShortcutFeedback::make(ShortcutFeedback::scheduler(main, clock));
        TavikSession::SessionServices services;
        services.systemTranslator = translator;
        services.speech = speech;
        services.nativeRecognisers = [](const TavikSession::SessionConfiguration&, const TavikSession::NativeModelsRef&) {
            return std::make_shared<TavikServices::testing::ScriptedRecogniserFactory>();
        };
        services.captureSource = [this](const TavikSession::CaptureRequest&) {
            sessionCapture = std::make_shared<FakeCapture>(captureBlocks, captureError);
            return sessionCapture;
        };
        auto prepare = DesktopModel::defaultPrepare(environment.diagnostics, services);
        DesktopModel::Prepare recording = [this, prepare](TavikSession::SessionConfiguration configuration,
                                                          TavikSession::NativeModelsRef models, auto activity,
                                                          auto skipped, auto translationFailed)
            -> TavikServices::Async<std::shared_ptr<TavikSession::PreparedSession>> {
            prepared.push_back(configuration);
            if (prepareError) throw *prepareError;
            auto preparing = prepare(configuration, models, activity, skipped, translationFailed);
            co_return co_await std::move(preparing);
        };
        PrepareResources resources = [this](TavikSession::SessionConfiguration, DesktopLocalization,
                                            std::function<void(StartupStage)> stage) -> TavikServices::Async<void> {
            for (auto reported : resourceStages) stage(reported);
            if (duringResources) duringResources();
            if (resourceError) std::rethrow_exception(resourceError);
            co_return;
        };
        if (startupServices) resources = startupResourcePreparation(*startupServices);
        model = DesktopModel::make(environment, access, std::vector<std::string>{"en"}, feedback, recording, resources);
        model->didChange = [this](DesktopModel::Change change) { changes.push_back(change); };
        return model;
    }

    // Turns the main loop until `condition` holds (work of the session's threads comes back to it);
    // fails the test after 10 s of real time.
    bool runUntil(const std::function<bool()>& condition) {
        const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (true) {
            main->runUntilIdle();
            if (condition()) return true;
            if (std::chrono::steady_clock::now() > giveUp) {
                ADD_FAILURE() << "condition not reached";
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    bool reach(DesktopState state) {
        const bool settled = state == DesktopState::paused || state == DesktopState::quitting;
        return runUntil([&] {
            return model->state() == state && (!settled || (!model->hasStopTask() && !model->hasRunTask()));
        });
    }
    void advance(std::chrono::milliseconds by) {
        clock->advance(by);
        main->runUntilIdle();
    }
    std::vector<std::string> systemLog() const {
        std::vector<std::string> lines;
        for (const auto& [level, line] : log->lines()) lines.push_back(line);
        return lines;
    }
};

} // namespace TavikDesktop::support
