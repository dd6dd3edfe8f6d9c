#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "Async/Async.hpp"
#include "Contracts/SessionContracts.hpp"
#include "Engine/CoreClient.hpp"
#include "Foundation/ServiceError.hpp"
#include "Mailbox/Mailbox.hpp"
#include "Translation/SentenceTranslation.hpp"
#include "clock/Clock.h"

namespace TavikServices {

// Carries out what the caption engine decides for one captioning session, and is the only sender of
// engine commands: starts and stops sources, pushes captured audio, runs one recogniser per source
// from the engine's audio store and turns its events into commands, feeds auxiliary analysis,
// answers language selection requests, pulls translation work and shuts down without losing
// captions.
//
// Every operation and every activity it starts (except the few that say otherwise) runs on the
// runtime's own serial executor; an operation that waits lets others run and re-checks its state
// afterwards. Activities hold a shared_ptr to the runtime while they run. Created with make().
class EngineRuntime : public std::enable_shared_from_this<EngineRuntime> {
public:
    using Diagnostic = std::function<void(const std::string&)>;
    using SpeechActivityCallback = std::function<void(const SpeechActivity&)>;
    using AudioSkipped = std::function<Async<void>(std::uint32_t source, SampleRange range)>;
    // A translation job failed (never for a cancelled one); called on the runtime.
    using TranslationFailed = std::function<void(std::exception_ptr error)>;
    // A recogniser fell behind its source: it skipped audio that had left the history, or it stays
    // slower than the speech. Each is told once per runtime, on the runtime.
    enum class RecognitionLag { skippedAudio, slowerThanSpeech };
    using RecognitionLagging = std::function<void(RecognitionLag lag, const RecognitionBackendName& backend)>;

    struct Options {
        std::shared_ptr<CoreClient> core;
        std::shared_ptr<ASRFactory> factory;
        std::shared_ptr<TranslationProvider> translator;    // absent: every job fails
        std::shared_ptr<CaptionSink> sink;                   // absent: records are dropped
        std::shared_ptr<AuxiliaryFactory> auxiliaryFactory;  // absent: no auxiliary analysis
        std::shared_ptr<LanguageSelecting> languageSelector;
        Diagnostic diagnostic;                               // absent: lines are dropped
        bool lidDebug = false;
        Diagnostic translationTrace;                         // absent: no "translation event=" lines
        SpeechActivityCallback speechActivity;
        bool realtime = false; // live capture: best-effort auxiliary feed, paced previews
        AudioSkipped audioSkipped;
        TranslationFailed translationFailed;
        RecognitionLagging recognitionLagging;
        // continuous: deadlines and pacing; uptime: capture clocks and speech observations.
        tavik::platform::Clocks clocks = tavik::platform::Clocks::system();
        ExecutorRef executor; // serialises the runtime; a new strand over the shared pool when null
        ExecutorRef pool;     // runs the activities that stay off the runtime; the shared pool when null
    };

    static std::shared_ptr<EngineRuntime> make(Options options);

    EngineRuntime(const EngineRuntime&) = delete;
    EngineRuntime& operator=(const EngineRuntime&) = delete;
    ~EngineRuntime();

    const std::shared_ptr<CoreClient>& core() const noexcept { return core_; }
    const ExecutorRef& executor() const noexcept { return executor_; }

    // Starts the engine source and its recogniser; returns the source's status once the engine
    // pumps audio to the recogniser.
    Async<SourceStatus> start(std::uint32_t source, std::string locale, RecognitionBackendName backend,
                              std::vector<std::string> candidates);
    // Pushes one captured block into the engine and the source's auxiliary analysis.
    Async<void> push(std::uint32_t source, std::uint64_t session, PCMBlock block);
    // Sends one command and carries out the engine's reply.
    Async<void> command(JSON::Object command);
    // Stops a source; with drain, everything already captured reaches the captions first.
    Async<void> stop(std::uint32_t source, bool drain);
    // Stops every source and settles translation work; every later call gets the same outcome.
    Async<void> finish(bool drain);
    Async<std::optional<ServiceError>> currentFailure();
    // Writes the "runtime failure stage=" line for a failure met outside the runtime (the capture
    // session's pump). Never fails.
    Async<void> traceFailure(std::exception_ptr error, std::uint32_t source, std::string stage, std::int64_t queued);
    // Completes once no activity of the runtime runs (after finish, every activity ends).
    Async<void> idle();

private:
    struct Slot;
    struct AuxiliarySlot;
    struct CaptureClock {
        std::uint64_t session = 0;
        std::uint64_t end = 0;
        double time = 0;
    };
    struct SpeechFrontier {
        std::uint64_t session = 0;
        std::uint64_t through = 0;
    };
    struct LanguageEvidence {
        std::uint64_t session = 0;
        std::uint64_t end = 0;
        JSON evidence;
        bool settledReported = false; // sent again once the speech after it settled
    };
    struct SourceFailure {
        std::uint64_t session = 0;
        std::exception_ptr error;
    };
    using SourceTasks = std::map<std::uint32_t, Task<void>>;

    explicit EngineRuntime(Options options);

    template <class Body> Task<void> spawnHere(Body body);
    template <class Body> Task<void> spawnAway(Body body);
    void emit(const std::string& line) const;
    void recordFailure(ServiceError error);

    // Source start, push, stop (EngineRuntimeSources.cpp, EngineRuntimeStop.cpp).
    void ensureOpen() const;
    Async<SourceStatus> startOnRuntime(std::uint32_t source, std::string locale, RecognitionBackendName backend,
                                       std::vector<std::string> candidates);
    Async<SourceStatus> startSteps(std::uint32_t source, std::string locale, RecognitionBackendName backend,
                                   std::vector<std::string> candidates);
    Async<void> pushOnRuntime(std::uint32_t source, std::uint64_t session, PCMBlock block);
    Async<void> stopOnRuntime(std::uint32_t source, bool drain);
    Async<void> stopSource(std::uint32_t source, bool drain);
    void tearDown(std::uint32_t source);
    Async<void> finishOnRuntime(bool drain);
    // The engine's sources (only those not stopped when asked); when the engine cannot tell, the
    // sources this runtime knows, and the reason goes to `failures`.
    std::vector<std::uint32_t> sourcesToEnd(bool runningOnly, std::vector<std::string>* failures = nullptr) const;
    Async<void> shutdown();

    // Auxiliary analysis (EngineRuntimeAuxiliary.cpp).
    void startAuxiliary(std::uint32_t source, std::uint64_t session, std::shared_ptr<AuxiliarySession> backend);
    Async<void> auxiliaryPreparation(std::uint32_t source, std::shared_ptr<AuxiliarySlot> slot);
    Async<void> auxiliaryDeadline(std::uint32_t source, std::shared_ptr<AuxiliarySlot> slot);
    void startAuxiliaryTasks(std::uint32_t source, const std::shared_ptr<AuxiliarySlot>& slot);
    Async<void> auxiliaryConsumer(std::uint32_t source, std::shared_ptr<AuxiliarySlot> slot);
    Async<void> auxiliaryPump(std::uint32_t source, std::shared_ptr<AuxiliarySlot> slot);
    Async<void> stopAuxiliary(std::uint32_t source, bool drain);
    void signalAuxiliaryConsumed(std::uint64_t samples, std::uint32_t source, const std::shared_ptr<AuxiliarySlot>& slot);
    void disableAuxiliary(std::uint32_t source, const std::shared_ptr<AuxiliarySlot>& slot, std::exception_ptr error);
    void handleAuxiliaryEvent(const AuxiliaryEvent& event, std::uint32_t source,
                              const std::shared_ptr<AuxiliarySlot>& slot);

    // Engine replies (EngineRuntimeApply.cpp).
    void apply(const EngineUpdate& update, bool schedule);
    void sendAndApply(const JSON::Object& command, bool schedule);
    void carryOut(const EngineEffect& effect);
    void pumpAudio(const EngineEffect& effect);
    void finishUtterance(const EngineEffect& effect);
    void armReplayDeadline(std::uint32_t source, std::uint64_t epoch);
    Async<void> replayDeadline(std::uint32_t source, std::uint64_t epoch);
    void traceAttempts(std::uint64_t version);

    // Language selection (EngineRuntimeSelection.cpp).
    void selectLanguage(const EngineEffect& effect);
    void runNextSelection();
    void cancelSelection(std::uint32_t source);
    void dropUnheldSelection(std::uint32_t source);
    bool probeOutlived(const LanguageSelectionRequest& request);
    bool probeWaits(std::uint32_t source) const;
    Async<void> selection(LanguageSelectionRequest request);

    // Recognisers (EngineRuntimeRecognisers.cpp).
    void startASR(const ASRSpec& spec);
    Async<void> preparation(std::shared_ptr<Slot> slot);
    Async<void> consumer(std::shared_ptr<Slot> slot);
    Async<void> pump(std::shared_ptr<Slot> slot, std::uint64_t origin);
    Async<void> awaitRecogniser(const std::shared_ptr<Slot>& slot, Task<void> work);
    Async<void> pushToRecogniser(const std::shared_ptr<Slot>& slot, std::vector<float> samples);
    Async<std::uint64_t> skipLostAudio(const std::shared_ptr<Slot>& slot, std::uint64_t cursor, SampleRange held);
    void notePace(const std::shared_ptr<Slot>& slot, std::uint64_t cursor);
    void tellLag(RecognitionLag lag, const RecognitionBackendName& backend);
    // What the source's history holds now.
    SampleRange heldAudio(std::uint32_t source);
    Async<void> consume(const ASREvent& event, const std::shared_ptr<Slot>& slot);
    void reportLanguageEvidence(std::uint32_t source);
    void reportSettledEvidence(std::uint32_t source, std::uint64_t session, std::uint64_t captured);
    bool isCurrent(const std::shared_ptr<Slot>& slot) const;

    // Failures (EngineRuntimeFailures.cpp).
    void fail(const std::shared_ptr<Slot>& slot, std::exception_ptr error);
    void reportFailure(const std::shared_ptr<Slot>& slot, const std::exception_ptr& error);
    void finaliseShown(const std::shared_ptr<Slot>& slot);
    void traceFailureNow(const std::exception_ptr& error, std::uint32_t source, const std::string& stage,
                         std::int64_t queued);

    // Utterance ends and retirement (EngineRuntimeRetirement.cpp).
    Async<void> utterance(std::uint32_t source, std::uint64_t epoch, Task<void> pump, std::shared_ptr<Slot> slot,
                          Task<void> consumer, std::uint64_t session, std::uint64_t requestId);
    Async<void> utteranceDeadlineExpiry(std::uint32_t source, std::uint64_t epoch, std::shared_ptr<Slot> slot);
    void failUtterance(std::uint32_t source, std::uint64_t epoch);
    void stopASR(std::uint32_t source, std::uint64_t epoch, bool drain);
    Async<void> retirement(Task<void> preparation, Task<void> pump, Task<void> consumer, Task<void> utterance,
                           bool drain, std::uint32_t source, std::shared_ptr<Slot> slot, std::uint64_t epoch);
    std::uint64_t consumedThrough(std::uint32_t source, const Slot& slot) const;

    // Translation (EngineRuntimeTranslation.cpp).
    void scheduleTranslation();
    Async<void> translationJob(TranslationJob job, tavik::platform::Instant started);
    Async<void> sendPartialTranslation(std::string text, std::uint64_t requestId);
    Async<void> translationWakeUp(tavik::platform::Instant hold);

    // Collaborators.
    std::shared_ptr<CoreClient> core_;
    std::shared_ptr<ASRFactory> factory_;
    std::shared_ptr<SentenceTranslation> translator_; // the provider, sentence by sentence
    std::shared_ptr<CaptionSink> sink_;
    std::shared_ptr<AuxiliaryFactory> auxiliaryFactory_;
    bool realtime_;
    std::shared_ptr<LanguageSelecting> languageSelector_;
    Diagnostic diagnostic_;
    bool lidDebug_;
    Diagnostic translationTrace_;
    SpeechActivityCallback speechActivity_;
    AudioSkipped audioSkipped_;
    TranslationFailed translationFailed_;
    RecognitionLagging recognitionLagging_;
    tavik::platform::Clocks clocks_;
    ExecutorRef executor_;
    ExecutorRef pool_;
    TaskGroup activities_;                                                       // bound to the runtime
    std::shared_ptr<TaskGroup> detached_ = std::make_shared<TaskGroup>();        // off the runtime

    // Language selection.
    std::map<std::uint32_t, LanguageSelectionRequest> selectionQueue_;
    std::optional<LanguageSelectionRequest> activeSelection_;
    Task<void> selectionTask_;

    // Per-source progress.
    std::map<std::uint32_t, CaptureClock> captureClocks_;
    std::map<std::uint32_t, std::uint64_t> speechThrough_;
    std::map<std::uint32_t, SpeechFrontier> speechFrontiers_;
    std::map<std::uint32_t, std::uint64_t> asrCursors_;
    std::map<std::uint32_t, std::uint64_t> utteranceTargets_;
    SourceTasks utterances_;
    std::map<std::uint32_t, LanguageEvidence> latestLanguageEvidence_;
    std::unordered_map<CaptionKey, std::string> tracedAttempts_;
    std::optional<std::uint64_t> lastTracedSnapshotVersion_;

    // Auxiliary analysis.
    std::map<std::uint32_t, std::shared_ptr<AuxiliarySlot>> auxiliaries_;
    std::set<std::uint32_t> disabledAuxiliaries_;
    std::map<std::uint32_t, std::uint64_t> auxiliarySamples_;
    std::uint64_t maximumAuxiliarySamples_ = 80000;
    SourceTasks auxiliaryCleanups_;
    SourceTasks auxiliaryDeadlines_;
    SourceTasks auxiliaryPreparations_;
    SourceTasks aborts_;
    SourceTasks auxiliaryPumps_;
    SourceTasks auxiliaryConsumers_;
    std::set<std::uint32_t> drainingSelectionSources_;
    SourceTasks sourceStops_;

    // Captions and translation.
    Mailbox<std::vector<Caption>> records_{64};
    Task<void> writer_;
    Task<void> translationTask_;
    Task<void> translationWake_;
    TranslationPreviewPacing translationPacing_;
    std::optional<std::uint64_t> translating_;
    std::uint64_t translationSequence_ = 0;

    // Recognisers and lifecycle.
    std::map<std::uint32_t, std::shared_ptr<Slot>> slots_;
    std::set<std::uint32_t> preflights_;
    bool closing_ = false;
    bool abandoning_ = false;
    std::set<std::uint32_t> cancelledSources_;
    Task<void> finishTask_;
    std::optional<ServiceError> failure_;
    std::map<std::uint32_t, SourceFailure> sourceFailures_;
    bool toldSkipped_ = false; // the user was told of skipped audio
    bool toldSlower_ = false;  // ... and of a recogniser slower than the speech
    SourceTasks replayDeadlines_;
    SourceTasks preparations_;
    SourceTasks pumps_;
    SourceTasks consumers_;
    SourceTasks retirements_;
    SourceTasks sessionEnds_; // a retiring session finishing; a tear-down ends the wait at once
    std::set<std::uint32_t> drainSources_;
};

} // namespace TavikServices
