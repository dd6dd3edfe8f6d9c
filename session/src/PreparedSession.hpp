#pragma once

// One prepared captioning run. `prepare` validates a configuration and builds, in a fixed order,
// everything the run needs (translator and speech-asset checks, on-device models, translation
// provider, engine client, recogniser and auxiliary factories, language selector, engine runtime,
// capture sources and one capture session per source); nothing is captured until `start`.
// `start`, `wait` and `finish` run on the session's own serial executor and may interleave where one
// waits; every `finish` shares one teardown task, so the teardown runs once.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Async/Async.hpp"
#include "Contracts/SessionContracts.hpp"
#include "Engine/CoreClient.hpp"
#include "NativeModels.hpp"
#include "Runtime/CaptureSession.hpp"
#include "Runtime/EngineRuntime.hpp"
#include "SessionConfiguration.hpp"
#include "SessionServices.hpp"

namespace TavikSession {

enum class PreparationStage { resources, models };

class PreparedSession : public std::enable_shared_from_this<PreparedSession> {
public:
    using Diagnostic = std::function<void(const std::string&)>;
    using StageCallback = std::function<void(PreparationStage)>;

    struct Callbacks {
        std::shared_ptr<TavikServices::CaptionSink> sink;
        Diagnostic diagnostic;
        StageCallback stage;
        Diagnostic translationTrace;
        TavikServices::EngineRuntime::SpeechActivityCallback speechActivity;
        TavikServices::EngineRuntime::AudioSkipped audioSkipped;
        TavikServices::EngineRuntime::TranslationFailed translationFailed;
        TavikServices::EngineRuntime::RecognitionLagging recognitionLagging;
    };

    // Throws the validation error before any stage is reported, then the errors of the translator
    // check, the speech assets, the models, the translation provider and the engine's creation
    // unchanged; TaskCancelled when the calling task is cancelled between steps. The models get the
    // recogniser's time to get ready ("asr_prepare_timeout"); while a model step that an earlier
    // start gave up on for its time still runs on `models`, "model_load_running" at once.
    static TavikServices::Async<std::shared_ptr<PreparedSession>> prepare(SessionConfiguration configuration,
                                                                          NativeModelsRef models, Callbacks callbacks,
                                                                          SessionServices services = SessionServices::system());

    const std::shared_ptr<TavikServices::CoreClient>& core() const noexcept { return core_; }
    const NativeModelsRef& models() const noexcept { return models_; }
    const std::shared_ptr<TavikServices::EngineRuntime>& runtime() const noexcept { return runtime_; }
    const std::vector<std::shared_ptr<TavikServices::CaptureSession>>& captures() const noexcept { return captures_; }
    const SessionConfiguration& configuration() const noexcept { return configuration_; }

    // Starts every capture session in source order. Throws TaskCancelled once finished; any failure
    // abandons the session (finish without draining) before it is thrown.
    TavikServices::Async<void> start();
    // Returns once every capture session has ended; the first failure abandons the session, cancels
    // the other waits and is thrown.
    TavikServices::Async<void> wait();
    // Stops the run, draining what was captured or abandoning it. Repeated and concurrent calls share
    // one teardown; a drained teardown reports its first error unless the session was abandoned
    // meanwhile.
    TavikServices::Async<void> finish(bool drain);

    PreparedSession(std::shared_ptr<TavikServices::CoreClient> core, NativeModelsRef models,
                    std::shared_ptr<TavikServices::EngineRuntime> runtime,
                    std::vector<std::shared_ptr<TavikServices::CaptureSession>> captures,
                    SessionConfiguration configuration);

private:
    TavikServices::Async<void> startOnSession();
    TavikServices::Async<void> waitOnSession();
    TavikServices::Async<void> finishOnSession(bool drain);
    TavikServices::Async<void> teardown(bool drain);
    void ensureRunning() const;

    std::shared_ptr<TavikServices::CoreClient> core_;
    NativeModelsRef models_;
    std::shared_ptr<TavikServices::EngineRuntime> runtime_;
    std::vector<std::shared_ptr<TavikServices::CaptureSession>> captures_;
    SessionConfiguration configuration_;
    std::shared_ptr<TavikServices::SerialExecutor> executor_ = TavikServices::SerialExecutor::make();
    bool stopped_ = false;
    bool abandoning_ = false;
    TavikServices::Task<void> finishTask_;
};

} // namespace TavikSession
