/*
 * Turns a stored configuration into a runnable session, then starts it, waits for it and tears it
 * down. Preparation settles which models to keep, loads what it needs under a deadline and joins
 * recognisers, translator, analysis and capture sources into one engine runtime. Starting, waiting
 * and finishing move to the session's executor, where they use the stop flags and the teardown
 * task. A failed start or capture leads to the same teardown as an explicit finish. Model steps
 * that outlive their start go into a process-wide list that later starts consult.
 */
#include "PreparedSession.hpp"

#include <atomic>
#include <mutex>

#include "Async/Join.hpp"
#include "Engine/SessionEngineConfiguration.hpp"
#include "Foundation/ServiceError.hpp"
#include "Http/URL.hpp"
#include "Runtime/RecogniserPreparation.hpp"
#include "Translation/SystemTranslationProvider.hpp"

namespace TavikSession {

using namespace TavikServices;

namespace {

// The order matters: prepare numbers the capture sessions by position, so with both sources the
// microphone is 0 and the system audio is 1. Only the system request carries the application, and
// only the microphone request carries the device.
std::vector<CaptureRequest> captureRequests(const SessionConfiguration& c) {
    CaptureRequest mic{CaptureSourceKind::microphone, c.microphoneDeviceID, std::nullopt, {}};
    CaptureRequest system{CaptureSourceKind::system, std::nullopt, c.applicationExecutable, {}};
    if (c.source == CaptureSourceKind::microphone) return {mic};
    if (c.source == CaptureSourceKind::both) return {mic, system};
    if (c.source == CaptureSourceKind::file)
        return {CaptureRequest{CaptureSourceKind::file, std::nullopt, std::nullopt, filePathOfURL(c.fileURL.value_or(""))}};
    return {system};
}

// The parameters are taken by value so that the coroutine owns them while suspended. It may end on
// the main executor, so the caller has to switch back itself.
Async<std::vector<std::shared_ptr<CaptureSource>>> makeCaptureSources(std::vector<CaptureRequest> requests,
                                                                      SessionServices services) {
    if (services.main) co_await switchTo(services.main);
    std::vector<std::shared_ptr<CaptureSource>> sources;
    for (const auto& request : requests) sources.push_back(services.captureSource(request));
    co_return sources;
}

// Runs one model step; an error leaves the registry's cache trimmed before it propagates.
Async<void> trimmingOnFailure(NativeModelsRef models, Async<void> step) {
    // The error is carried out of the handler because co_await is not allowed inside a catch
    // block.
    std::exception_ptr error;
    try {
        co_await std::move(step);
    } catch (...) {
        error = std::current_exception();
    }
    if (error) {
        co_await models->trimCache();
        std::rethrow_exception(error);
    }
}

// What a start's model step is doing, for a later start to name when the step outlives its start.
enum class ModelStep { retaining, loading, warming };

// Each phrase has to read well after "gave up on its models while" and also inside brackets, the
// two places where it is used.
std::string stepText(ModelStep step) {
    switch (step) {
    case ModelStep::retaining: return "releasing the on-device models it did not need";
    case ModelStep::loading: return "loading the on-device models";
    case ModelStep::warming: return "warming up the on-device models";
    }
    return "";
}

using StepMark = std::shared_ptr<std::atomic<ModelStep>>;

// Prepares and warms the recogniser only; translation and language identification are left out of
// both selections. With `asr` false both selections are empty, so there is no model to load or
// warm. The mark is set before each await, so that a step stuck there is named correctly by a
// later start.
Async<void> loadAndWarm(NativeModelsRef models, bool asr, PreparedSession::Diagnostic diagnostic, StepMark step) {
    // Aggregates are named before an await (see Async/Async.hpp).
    const ModelSelection load{asr, false, false, false, false};
    step->store(ModelStep::loading);
    co_await models->prepare(load, ModelPriority::realtime);
    checkCancellation();
    std::string loaded = co_await models->memorySummary();
    diagnostic("Models loaded: " + loaded);
    // The detector is warmed along with the recogniser although it was not in the load selection.
    // Warming covers just the models that are loaded, so naming an absent one does no harm.
    const ModelSelection warm{asr, false, false, false, asr};
    step->store(ModelStep::warming);
    co_await models->warmup(warm, ModelPriority::realtime);
    checkCancellation();
    std::string warmed = co_await models->memorySummary();
    diagnostic("Models warmed: " + warmed);
}

Async<void> loadModels(NativeModelsRef models, ModelSelection keep, bool asr, PreparedSession::Diagnostic diagnostic,
                       StepMark step) {
    // Releasing comes first so that unneeded models give up their memory before new ones load. An
    // error here propagates without a trim, as the trimming wrapper covers loading and warming
    // alone.
    co_await models->retainModels(keep);
    checkCancellation();
    co_await trimmingOnFailure(models, loadAndWarm(models, asr, std::move(diagnostic), std::move(step)));
}

// The model steps that starts gave up on and left running, by registry: each holds the registry's
// one inference scheduler until it ends, so a later start would wait behind it.
class AbandonedSteps {
public:
    struct Step {
        std::uint64_t id = 0;
        // Weak, so that an entry in this process-wide list does not keep a registry alive after
        // its owners have dropped it.
        std::weak_ptr<NativeModels> models;
        Task<void> task;
        // Shared with the running step, so reading it gives the stage the step is at now and not
        // the one it was abandoned in.
        StepMark step;
        bool late = false; // given up for its time (rather than with a cancelled start)
    };

    static AbandonedSteps& shared() {
        static AbandonedSteps* steps = new AbandonedSteps; // never destroyed: steps may end at exit
        return *steps;
    }

    void add(const NativeModelsRef& models, Task<void> task, StepMark step, bool late) {
        const std::lock_guard lock(mutex_);
        // Ids start at 1 and are not reused, so markLate cannot hit a different step after the
        // list has been pruned.
        steps_.push_back(Step{++lastID_, models, std::move(task), std::move(step), late});
    }
    // The oldest step left on `models` that still runs.
    std::optional<Step> running(const NativeModelsRef& models) {
        // Ended steps and those of vanished registries are dropped here, at lookup. New steps are
        // appended, so the first match is the oldest. The result is a copy, which the caller can
        // use without the lock.
        const std::lock_guard lock(mutex_);
        std::erase_if(steps_, [](const Step& s) { return s.task.isDone() || s.models.expired(); });
        for (const Step& s : steps_)
            if (s.models.lock() == models) return s;
        return std::nullopt;
    }
    // A start that waited its whole time behind a step gives the step up for its time too.
    void markLate(std::uint64_t id) {
        // Does nothing when the step has been pruned in the meantime.
        const std::lock_guard lock(mutex_);
        for (Step& s : steps_)
            if (s.id == id) s.late = true;
    }

private:
    std::mutex mutex_;
    std::vector<Step> steps_;
    std::uint64_t lastID_ = 0;
};

ServiceError modelStepStillRunning(ModelStep step) {
    return ServiceError("model_load_running",
                        "An earlier start gave up on its models while " + stepText(step) +
                            ", and that step has not ended: it holds the on-device models, so no start can use them "
                            "until it ends or Tavik is restarted");
}

// Retaining, loading and warming the models are the recogniser's getting ready, and get the time it
// has for that: a step that never ends (a model whose decoding does not stop) fails the start with
// "asr_prepare_timeout" instead of holding it, and so does nothing hold a cancelled start. The
// abandoned step goes on alone (cancelled, so it stops at its next step) and trims the cache once
// it ends; until then it holds the registry's scheduler. A later start on that registry fails at
// once with "model_load_running" when the step was given up for its time, and otherwise waits for
// it within its own time, saying so.
Async<void> loadModelsInTime(NativeModelsRef models, ModelSelection keep, bool asr,
                             PreparedSession::Diagnostic diagnostic, const SessionConfiguration& c, ClockRef clock) {
    // Looked up before this start spawns its own step, so `earlier` is a step from another start.
    const std::optional<AbandonedSteps::Step> earlier = AbandonedSteps::shared().running(models);
    if (earlier && earlier->late) throw modelStepStillRunning(earlier->step->load());
    if (earlier) diagnostic("Models: waiting for a step an earlier start left running (" + stepText(earlier->step->load()) + ")");
    const ExecutorRef here = co_await currentExecutor();
    auto step = std::make_shared<std::atomic<ModelStep>>(ModelStep::retaining);
    // The work runs as a task of its own, so the join below can give up on it while it is still
    // running. The handle is kept to ask later whether it ended.
    Task<void> loading = spawn(here, loadModels(models, keep, asr, std::move(diagnostic), step));
    std::exception_ptr error;
    bool late = false;
    try {
        co_await joinWithin(loading, std::move(clock), recogniserPreparationDeadline, recogniserNotReady(c.backend, c.locale));
    } catch (const ServiceError& timeout) {
        error = std::current_exception();
        // Separates running out of time from other service errors; cancellation and other failures
        // leave `late` false.
        late = timeout.code() == "asr_prepare_timeout";
    } catch (...) {
        error = std::current_exception();
    }
    if (!error) co_return;
    // Say start A is cancelled while loading: its step is listed as not late, so start B waits
    // behind it. If B then runs out of time, A's step is marked late here, and start C fails at
    // once while that step still runs.
    if (late && earlier) AbandonedSteps::shared().markLate(earlier->id);
    // A step that ended failed on its own; one still running was given up.
    if (!loading.isDone()) AbandonedSteps::shared().add(models, loading, step, late);
    std::rethrow_exception(error);
}

// Null means that no translation was asked for. A service that was chosen but has no maker throws
// instead, so the session does not quietly run without translation.
std::shared_ptr<TranslationProvider> translationProvider(const SessionConfiguration& c, const NativeModelsRef& models,
                                                         const SessionServices& services) {
    auto unavailable = [] {
        return ServiceError("translation_unavailable", "This translation service is not available",
                            std::string("translation_unavailable"));
    };
    if (c.translation == TranslationService::none) return nullptr;
    if (c.translation == TranslationService::system) return SystemTranslationProvider::make(services.systemTranslator);
    if (c.translation == TranslationService::onDevice) {
        if (!services.onDeviceTranslator) throw unavailable();
        return services.onDeviceTranslator(models);
    }
    if (c.translation == TranslationService::web) {
        // A set variable is used even when empty: the provider then refuses it.
        std::optional<std::string> key;
        auto environment = services.environment ? services.environment() : std::map<std::string, std::string>{};
        if (auto found = environment.find("TAVIK_GOOGLE_API_KEY"); found != environment.end()) key = found->second;
        if (!services.webTranslator) throw unavailable();
        return services.webTranslator(key);
    }
    throw ServiceError("configuration", "Unsupported translation provider", std::string("configuration.translation"),
                       ServiceError::Arguments{});
}

} // namespace

PreparedSession::PreparedSession(std::shared_ptr<CoreClient> core, NativeModelsRef models,
                                 std::shared_ptr<EngineRuntime> runtime,
                                 std::vector<std::shared_ptr<CaptureSession>> captures,
                                 SessionConfiguration configuration)
    : core_(std::move(core)), models_(std::move(models)), runtime_(std::move(runtime)), captures_(std::move(captures)),
      configuration_(std::move(configuration)) {}

// The order runs from checks to costly work: the configuration, then system translation and speech
// assets, then models, and the engine and capture sources last. Capturing does not begin here;
// that is left to start.
Async<std::shared_ptr<PreparedSession>> PreparedSession::prepare(SessionConfiguration stored, NativeModelsRef models,
                                                                 Callbacks callbacks, SessionServices services) {
    Diagnostic diagnostic = callbacks.diagnostic ? callbacks.diagnostic : [](const std::string&) {};
    auto stage = [&](PreparationStage value) {
        if (callbacks.stage) callbacks.stage(value);
    };

    // Validation sees the configuration as stored; everything after uses the normalised copy `c`,
    // which the session also keeps.
    stored.validate();
    const SessionConfiguration c = stored.normalizedForSession();
    stage(PreparationStage::resources);

    if (c.translation == TranslationService::system && c.backend != RecognitionBackend::cloud) {
        diagnostic("Apertium strategy=" + SystemTranslationProvider::strategyName());
        co_await SystemTranslationProvider::validateAvailability(services.systemTranslator, c.recognitionLocales(),
                                                                c.target);
    }
    if (c.backend == RecognitionBackend::system) {
        std::vector<std::string> locales = c.candidates;
        locales.push_back(c.locale);
        co_await SystemSpeechAssets::prepare(std::move(locales), c.allowSystemAssetDownload, diagnostic, services.speech);
    }
    checkCancellation();
    stage(PreparationStage::models);

    const std::string noDetector = "Subtitle activity: no cached VAD; using recognition updates";
    // There are three cases. Cloud recognition keeps this false even when speech activity is
    // wanted. System language selection sets it without looking for a cached file. Otherwise the
    // detector is used only if the caller wants speech activity and its model is already cached.
    bool vad = false;
    if (c.backend == RecognitionBackend::cloud) {
        if (callbacks.speechActivity) diagnostic(noDetector);
    } else if (c.usesSystemSelection()) {
        vad = true;
    } else if (callbacks.speechActivity) {
        vad = models->hasCachedSpeechDetector();
        if (!vad) diagnostic(noDetector);
    }
    const bool asr = c.backend == RecognitionBackend::onDevice;
    // Says what may stay loaded, not what gets loaded. With on-device recognition and on-device
    // translation, both are kept but only the recogniser is loaded in this step. Cloud sessions
    // pass through here too, which releases models left over from earlier sessions.
    const ModelSelection keep{asr, false, c.usesLID(), c.translation == TranslationService::onDevice, vad};
    co_await loadModelsInTime(models, keep, asr, diagnostic, c, services.clocks.continuous);
    checkCancellation();

    std::shared_ptr<TranslationProvider> translator = translationProvider(c, models, services);
    JSON engineConfiguration =
        SessionEngineConfiguration::make(c.translation, c.target, c.historySeconds, c.commitDelaySeconds,
                                         c.contextSentences, c.lidProbability, c.lidConfirmations, true);
    auto core = std::make_shared<CoreClient>(engineConfiguration, services.library);

    const bool realtime = c.source != CaptureSourceKind::file;
    std::shared_ptr<ASRFactory> recognisers;
    if (c.backend == RecognitionBackend::cloud) {
        SonioxConfiguration cloud;
        for (const auto& locale : c.recognitionLocales()) cloud.languages.push_back(SonioxLanguages::code(locale));
        // Strict unless all languages are allowed.
        cloud.strict = !c.allLanguages;
        cloud.diarization = c.diarization;
        recognisers = services.cloudRecognisers(std::move(cloud), realtime, diagnostic);
    } else {
        recognisers = services.nativeRecognisers(c, models);
    }

    std::shared_ptr<AuxiliaryFactory> auxiliary;
    // Analysis needs something to work on: speech detection or at least one candidate language. A
    // null factory is passed on when there is neither.
    if (c.backend != RecognitionBackend::cloud && (vad || !c.candidates.empty()) && services.auxiliary) {
        NativeAuxiliary::Switches switches;
        switches.lid = c.usesLID();
        switches.languageSelection = c.usesSystemSelection();
        switches.debug = c.lidDebug;
        // Wider than `vad`: with language identification on and no cached detector, `vad` is false
        // but speech detection is still switched on.
        switches.speechDetection = vad || c.usesLID() || c.usesSystemSelection();
        switches.realtime = realtime;
        auxiliary = services.auxiliary(models, switches);
    }
    std::shared_ptr<LanguageSelecting> selector;
    if (c.usesSystemSelection() && services.languageSelector) selector = services.languageSelector();

    // Cloud sessions send translation traces to the diagnostic when no trace callback is given;
    // for other backends the trace stays empty.
    Diagnostic trace = callbacks.translationTrace;
    if (!trace && c.backend == RecognitionBackend::cloud) trace = diagnostic;

    EngineRuntime::Options options;
    options.core = core;
    options.factory = recognisers;
    options.translator = translator;
    options.sink = callbacks.sink;
    options.auxiliaryFactory = auxiliary;
    options.languageSelector = selector;
    options.diagnostic = diagnostic;
    options.lidDebug = c.lidDebug;
    options.translationTrace = trace;
    options.speechActivity = callbacks.speechActivity;
    options.realtime = realtime;
    options.audioSkipped = callbacks.audioSkipped;
    options.translationFailed = callbacks.translationFailed;
    options.recognitionLagging = callbacks.recognitionLagging;
    options.clocks = services.clocks;
    auto runtime = EngineRuntime::make(std::move(options));

    // Remembered because making the sources may move this coroutine to the main executor. The rest
    // of the preparation goes back to where it began.
    ExecutorRef preparing = co_await currentExecutor();
    auto making = makeCaptureSources(captureRequests(c), services);
    auto sources = co_await std::move(making);
    co_await switchTo(preparing);
    std::vector<std::shared_ptr<CaptureSession>> captures;
    for (std::size_t i = 0; i < sources.size(); ++i)
        captures.push_back(CaptureSession::make(runtime, sources[i], static_cast<std::uint32_t>(i)));
    co_return std::make_shared<PreparedSession>(core, models, runtime, std::move(captures), c);
}

// Covers both ways to stop: the calling task was cancelled, or finish ran while start was
// suspended.
void PreparedSession::ensureRunning() const {
    checkCancellation();
    if (stopped_) throw TaskCancelled();
}

Async<void> PreparedSession::start() {
    // Holds the session alive across the awaits, even if the caller drops its last reference.
    auto self = shared_from_this();
    co_await switchTo(executor_);
    // Read after the switch, since `stopped_` belongs to the executor. A session finished before
    // it was started therefore cannot start.
    if (stopped_) throw TaskCancelled();
    std::exception_ptr error;
    try {
        co_await startOnSession();
    } catch (...) {
        error = std::current_exception();
    }
    // If the second of two captures fails to start, the first is already running, so the whole
    // session is torn down. An error from that teardown is swallowed so that the caller sees why
    // the start failed.
    if (error) {
        try {
            co_await finishOnSession(false);
        } catch (...) {
        }
        std::rethrow_exception(error);
    }
}

// Captures start one after another, and a stop may arrive during any of these awaits. The check
// before each one keeps further captures from starting, and the check after the loop catches a
// stop during the last.
Async<void> PreparedSession::startOnSession() {
    for (const auto& capture : captures_) {
        ensureRunning();
        // Cloud recognition got its languages through its factory in prepare, so it receives no
        // candidates here.
        std::vector<std::string> candidates = configuration_.backend == RecognitionBackend::cloud ? std::vector<std::string>{}
                                                                                  : configuration_.candidates;
        co_await capture->start(configuration_.locale, configuration_.backend, std::move(candidates));
    }
    ensureRunning();
}

Async<void> PreparedSession::wait() {
    auto self = shared_from_this();
    co_await switchTo(executor_);
    // Each waiter reports its capture session's outcome (null: ended normally).
    Mailbox<std::exception_ptr> outcomes(static_cast<std::int64_t>(captures_.size()) + 1);
    TaskGroup waiters;
    for (const auto& capture : captures_) {
        waiters.start(ThreadPool::shared().executor(), [capture, outcomes]() -> Async<void> {
            std::exception_ptr error;
            try {
                co_await capture->wait();
            } catch (...) {
                error = std::current_exception();
            }
            outcomes.offer(error);
        });
    }
    std::exception_ptr failure;
    try {
        // Outcomes come in the order the captures end, so one that fails is noticed while others
        // still run. A normal end only counts up, and the loop finishes once all have ended or one
        // has failed.
        for (std::size_t ended = 0; ended < captures_.size() && !failure; ++ended) {
            auto outcome = co_await outcomes.next();
            if (outcome && *outcome) failure = *outcome;
        }
    } catch (...) {
        // An error from waiting itself, such as a cancellation, counts as a failure and ends the
        // session too.
        failure = std::current_exception();
    }
    if (failure) {
        try {
            co_await finishOnSession(false);
        } catch (...) {
        }
        waiters.cancelAll();
    }
    // Reached on both paths, so no waiter is still running when this returns. The failure is
    // rethrown after that.
    co_await waiters.waitAll();
    if (failure) std::rethrow_exception(failure);
}

Async<void> PreparedSession::finish(bool drain) {
    auto self = shared_from_this();
    co_await switchTo(executor_);
    co_await finishOnSession(drain);
}

// May be called repeatedly. The first call spawns the teardown with its own `drain`, and later
// calls join the same task. If finish(true) is followed by finish(false), the second call asks
// captures and runtime to stop without draining, then awaits the teardown that is already under
// way.
Async<void> PreparedSession::finishOnSession(bool drain) {
    stopped_ = true;
    // Set but never cleared: once a session is abandoned, a later draining call does not bring its
    // teardown errors back.
    if (!drain) abandoning_ = true;
    for (const auto& capture : captures_) capture->requestStop(drain);
    if (!drain) {
        try {
            co_await runtime_->finish(false);
        } catch (...) {
        }
    }
    if (!finishTask_) finishTask_ = spawn(executor_, shared_from_this(), &PreparedSession::teardown, drain);
    Task<void> task = finishTask_;
    co_await task.value();
}

// Captures stop before the runtime they were built on finishes. Each failure is noted and the
// remaining steps still run, so one bad capture does not leave the others open or the model cache
// untrimmed.
Async<void> PreparedSession::teardown(bool drain) {
    std::exception_ptr first;
    for (const auto& capture : captures_) {
        try {
            co_await capture->stop(drain);
        } catch (...) {
            if (!first) first = std::current_exception();
        }
    }
    try {
        co_await runtime_->finish(drain);
    } catch (...) {
        if (!first) first = std::current_exception();
    }
    co_await models_->trimCache();
    // The first error is reported only for a drain that nobody abandoned. When the session is
    // being dropped, errors from stopping are expected to have no reader.
    if (first && drain && !abandoning_) std::rethrow_exception(first);
}

} // namespace TavikSession
