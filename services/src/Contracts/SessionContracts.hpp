#pragma once

// Contracts between the engine runtime and the recognisers, auxiliary analysis, translation,
// caption output, audio capture and language selection, with the plain records that cross them.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "Async/Task.hpp"
#include "Contracts/BackendNames.hpp"
#include "Contracts/CaptureSource.hpp"
#include "Mailbox/Mailbox.hpp"
#include "Records/CaptionRecords.hpp"
#include "Records/EngineRecords.hpp"

namespace TavikServices {

// What a recogniser session is made from.
struct ASRSpec {
    ASRSpec(std::uint32_t source, std::uint64_t epoch, std::string locale, RecognitionBackendName backend,
            std::uint64_t origin)
        : source(source), epoch(epoch), locale(std::move(locale)), backend(std::move(backend)), origin(origin) {}

    std::uint32_t source;
    std::uint64_t epoch;
    std::string locale;
    RecognitionBackendName backend;
    std::uint64_t origin; // sample position at which the session's audio starts

    friend bool operator==(const ASRSpec&, const ASRSpec&) = default;
};

struct ConfidenceRun {
    std::string text;
    std::optional<double> confidence;

    friend bool operator==(const ConfidenceRun&, const ConfidenceRun&) = default;
};

// One event of a recogniser session. Recognisers build results with the first constructor and then
// set the optional fields they report; the other fields are not changed after construction.
struct ASREvent {
    ASREvent(std::uint64_t segment, std::uint64_t sequence, SampleRange range, std::string text, bool isFinal,
             std::vector<TimedText> words)
        : segment(segment), sequence(sequence), range(range), text(std::move(text)), isFinal(isFinal),
          words(std::move(words)) {}

    // The recogniser has finalised everything before `finalizedThrough`.
    static ASREvent finalizationMark(std::uint64_t finalizedThrough, std::uint64_t sequence) {
        ASREvent event(0, sequence, SampleRange{}, std::string(), false, {});
        event.finalizedThrough = finalizedThrough;
        return event;
    }
    // The recogniser skipped these samples; `range` equals `skippedAudio`.
    static ASREvent skipped(SampleRange skippedAudio, std::uint64_t sequence) {
        ASREvent event(0, sequence, skippedAudio, std::string(), false, {});
        event.skippedAudio = skippedAudio;
        return event;
    }

    std::uint64_t segment;
    std::uint64_t sequence;
    SampleRange range;
    std::string text;
    bool isFinal;
    std::vector<TimedText> words;
    std::vector<SpeakerSpan> speakers;
    std::optional<std::int64_t> confirmedBytes;
    bool utteranceEnd = false;
    bool translationBoundaryOnly = false;
    std::optional<std::string> language;
    std::optional<double> confidence;
    std::vector<ConfidenceRun> confidenceRuns;
    std::optional<std::uint64_t> finalizedThrough;
    std::optional<SampleRange> skippedAudio;

    friend bool operator==(const ASREvent&, const ASREvent&) = default;
};

// Speech was heard on a source; `observedAt` is in seconds of system uptime.
struct SpeechActivity {
    std::uint32_t source = 0;
    std::uint64_t session = 0;
    std::uint64_t epoch = 0;
    double observedAt = 0;

    friend bool operator==(const SpeechActivity&, const SpeechActivity&) = default;
};

// One block handed to auxiliary analysis, with the source's epoch when it was pushed.
struct AuxiliaryInput {
    PCMBlock block;
    std::uint64_t epoch = 0;
};

enum class AuxiliaryCapability { diarization, languageDetection };

// "diarization" or "language_detection".
std::string_view rawValue(AuxiliaryCapability capability) noexcept;
// The capability of a raw value; nullopt for any other text.
std::optional<AuxiliaryCapability> auxiliaryCapability(std::string_view raw) noexcept;

// What an auxiliary analysis session emits.
struct AuxiliaryEvent {
    struct SpeechSegment {
        std::uint64_t sequence = 0;
        std::optional<std::uint64_t> start;
        std::optional<std::uint64_t> end;
        std::uint64_t through = 0;
        std::uint64_t safeThrough = 0;
    };
    struct Speech {
        std::uint64_t epoch = 0;
        std::uint64_t end = 0;
    };
    struct Speakers {
        std::uint64_t revision = 0;
        SampleRange range;
        std::vector<SpeakerSpan> spans;
    };
    struct SpeakerEvidence {
        std::uint64_t revision = 0;
        SampleRange range;
        std::vector<SpeakerSpan> spans;
        std::vector<SpeakerFrame> frames;
    };
    struct Lid {
        std::uint64_t epoch = 0;
        SampleRange range;
        std::map<std::string, double> probabilities;
        std::uint64_t speechSamples = 0;
    };
    struct Diagnostic {
        std::string text;
    };
    struct CapabilityDisabled {
        AuxiliaryCapability capability;
        std::string reason;
    };

    using Value = std::variant<SpeechSegment, Speech, Speakers, SpeakerEvidence, Lid, Diagnostic, CapabilityDisabled>;
    Value value;

    template <class Case>
    const Case* as() const noexcept {
        return std::get_if<Case>(&value);
    }
};

// One recogniser session for one ASRSpec.
class ASRSession {
public:
    virtual ~ASRSession() = default;
    // The session's events, the same mailbox for the session's life, read by one consumer.
    virtual const Mailbox<ASREvent>& events() const noexcept = 0;
    // Makes the recogniser ready (models, assets, connections).
    virtual Async<void> prepare() = 0;
    // 16 kHz mono samples, contiguous with the previous push; may wait for room.
    virtual Async<void> push(std::vector<float> samples) = 0;
    // With drain, first recognises what was given and emits the last events.
    virtual Async<void> finish(bool drain) = 0;
    // A count of the work done so far, raised while a long push is still busy (a second pass over
    // an utterance): the runtime's deadline on a push starts over while it grows. A session that
    // never raises it is held to the deadline on each push. Safe from any thread.
    virtual std::uint64_t progress() const noexcept { return 0; }
    // `samples` of audio after the last push were skipped: the next push starts that far after it.
    // The session closes what it heard before the gap and places what it hears next after it. A
    // session that cannot throws "audio_unavailable", as reading audio that left the history does.
    virtual Async<void> skip(std::uint64_t samples);
};

class ASRFactory {
public:
    virtual ~ASRFactory() = default;
    // Prepares what sessions of `backend` need. Does nothing unless a factory overrides it.
    virtual Async<void> prepare(RecognitionBackendName backend, std::vector<std::string> locales);
    // A new session for the given ASRSpec's backend and locale; throws when it cannot be made.
    virtual std::shared_ptr<ASRSession> make(const ASRSpec& spec) = 0;
};

// Auxiliary analysis (speech detection, speaker attribution, language identification) of one
// source session.
class AuxiliarySession {
public:
    virtual ~AuxiliarySession() = default;
    virtual const Mailbox<AuxiliaryEvent>& events() const noexcept = 0;
    virtual Async<void> prepare() = 0;
    virtual Async<void> push(AuxiliaryInput input) = 0;
    // May be called more than once; a repeated call has no further effect.
    virtual Async<void> finish(bool drain) = 0;
};

class AuxiliaryFactory {
public:
    virtual ~AuxiliaryFactory() = default;
    virtual std::shared_ptr<AuxiliarySession> make(std::uint32_t source, std::uint64_t session) = 0;
};

struct DiarizationResult {
    std::vector<SpeakerSpan> spans;
    std::vector<SpeakerFrame> frames;
};

struct LanguageIdentification {
    std::map<std::string, double> probabilities;
    std::uint64_t speechSamples = 0;
};

// The inference back end of auxiliary analysis. Every requirement waits and may fail.
class AuxiliaryComputing {
public:
    virtual ~AuxiliaryComputing() = default;
    // Makes the requested capabilities ready.
    virtual Async<void> prepare(bool diarization, bool lid, bool speechDetection) = 0;
    // One speech probability per 512 samples; `samples` holds a multiple of 512.
    virtual Async<std::vector<float>> speechProbabilities(std::vector<float> samples) = 0;
    // Speaker spans and frames of audio starting at sample position `start`.
    virtual Async<DiarizationResult> diarize(std::vector<float> samples, std::uint64_t start) = 0;
    virtual Async<LanguageIdentification> identifyLanguage(std::vector<float> samples, std::uint64_t speech,
                                                           bool detectSpeech) = 0;
    // Releases one capability.
    virtual Async<void> retire(AuxiliaryCapability capability) = 0;
    // Releases everything the back end holds.
    virtual Async<void> release() = 0;
};

// The input of one sentence translation request.
struct TranslationInput {
    std::string text;
    std::string source;
    std::string target;
    std::map<std::string, SampleRange> anchors;

    friend bool operator==(const TranslationInput&, const TranslationInput&) = default;
};

// Translates translation jobs. Conformers implement translate(job) and may override the others;
// a conformer that overrides one `translate` overload should bring in the other with
// `using TranslationProvider::translate;`.
class TranslationProvider {
public:
    // Receives the partial translation as it grows.
    using Emit = std::function<Async<void>(std::string)>;

    virtual ~TranslationProvider() = default;
    // Default: none.
    virtual std::optional<TranslationInput> reusableInput(const TranslationJob& job) const;
    // Default: translate(job, emit) with no runs.
    virtual Async<TranslationResult> translateResult(TranslationJob job, Emit emit);
    virtual Async<std::string> translate(TranslationJob job) = 0;
    // Default: translate(job); never calls `emit`.
    virtual Async<std::string> translate(TranslationJob job, Emit emit);
};

// Receives caption records from the runtime.
class CaptionSink {
public:
    virtual ~CaptionSink() = default;
    virtual Async<void> append(std::vector<Caption> captions) = 0;
    virtual Async<void> flush() = 0;
};

struct LanguageSelectionRequest {
    std::uint32_t source = 0;
    std::uint64_t session = 0;
    std::uint64_t epoch = 0;
    std::uint64_t id = 0;
    SampleRange range;
    std::vector<std::string> candidates;
    std::vector<float> samples; // the probe audio, exactly the samples of `range`
    bool outsideHint = false;
};

struct LanguageSelectionDecision {
    enum class Outcome { accepted, insufficient, outside };
    Outcome outcome = Outcome::insufficient;
    std::optional<std::string> locale;

    friend bool operator==(const LanguageSelectionDecision&, const LanguageSelectionDecision&) = default;
};

// "accepted", "insufficient" or "outside".
std::string_view rawValue(LanguageSelectionDecision::Outcome outcome) noexcept;

// Decides an automatic language selection request.
class LanguageSelecting {
public:
    virtual ~LanguageSelecting() = default;
    virtual Async<LanguageSelectionDecision> select(LanguageSelectionRequest request) = 0;
};

} // namespace TavikServices
