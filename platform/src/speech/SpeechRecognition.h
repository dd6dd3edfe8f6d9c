#pragma once

// On-device speech recognition: the recogniser's results, the analyzer that produces them and the
// store of per-locale speech models. The Linux side is pocketsphinx (PocketSphinx.cpp); tests use
// FakeSpeech.h.

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace tavik::platform::speech {

// Seconds of audio after the first sample given to an analyzer.
struct MediaTimeRange {
    double start = 0;
    double duration = 0;

    double end() const { return start + duration; }
    friend bool operator==(const MediaTimeRange&, const MediaTimeRange&) = default;
};

// A stretch of a result's text with its attributes: the audio it was heard in and how sure the
// recogniser is of it.
struct TranscriptRun {
    std::string text;
    std::optional<MediaTimeRange> timeRange;
    std::optional<double> confidence;
};

// A textual description of a run's attributes, e.g. "time=0.25+0.40 confidence=0.91".
std::string describeAttributes(const TranscriptRun& run);

// One result: a volatile hypothesis of the open utterance, or the final text of a closed one.
struct TranscriptResult {
    MediaTimeRange range;
    std::vector<TranscriptRun> runs;
    bool isFinal = false;
    // Everything before this time is final and will not be revised.
    std::optional<double> finalizationTime;

    std::string text() const;
};

class SpeechError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The error of analyzer work that cancel() stopped.
class AnalysisCancelled : public SpeechError {
public:
    AnalysisCancelled() : SpeechError("Speech analysis was cancelled") {}
};

// The audio an analyzer takes: mono 16-bit samples at this rate.
struct AnalyzerFormat {
    double sampleRate = 16000;
    std::uint32_t channels = 1;
};

// What an analyzer reports besides the final text of each utterance.
struct AnalyzerOptions {
    bool fastResults = false;    // volatile hypotheses sooner and more often
    bool volatileResults = true; // hypotheses of the open utterance
    bool confidence = true;      // per-word confidences of final results

    friend bool operator==(const AnalyzerOptions&, const AnalyzerOptions&) = default;
};

// Recognises one stream of audio. Work runs in call order; each `done` runs once, with the results
// that work produced or its error, on the analyzer's thread (fakes may run it inside the call; work
// that cancel() ends is answered on the cancelling thread). cancel() may be called from any thread
// and does not wait for the decoding under way.
class SpeechAnalyzer {
public:
    using Done = std::function<void(std::vector<TranscriptResult> results, std::exception_ptr error)>;

    virtual ~SpeechAnalyzer() = default;
    // Decodes the next samples of the stream.
    virtual void analyze(std::vector<std::int16_t> samples, Done done) = 0;
    // The input has ended: closes the open utterance and reports its final result.
    virtual void finalize(Done done) = 0;
    // `samples` of the stream were skipped before the next ones: closes the open utterance
    // (reporting its final result) and times later results after the gap.
    virtual void skip(std::uint64_t samples, Done done) = 0;
    // Stops at once: running and queued work end with AnalysisCancelled, and so does later work.
    virtual void cancel() = 0;
    // Drops the work under way and queued (answered with AnalysisCancelled) and starts over as if
    // just opened: nothing it heard stays, the normalisation it learnt included, and later work is
    // taken again. For an analyzer kept to hear one short stream after another.
    virtual void reset() = 0;
};

enum class AssetStatus { unsupported, supported, installed };

// "unsupported", "supported" or "installed".
std::string_view describe(AssetStatus status) noexcept;

// The recogniser's locales and their speech models.
class SpeechSystem {
public:
    virtual ~SpeechSystem() = default;
    // False when there is no recogniser at all.
    virtual bool available() const = 0;
    // BCP-47 identifiers of the locales the recogniser knows, in no particular order.
    virtual std::vector<std::string> supportedLocales() const = 0;
    // The supported locale that serves `identifier` ("en_us", "en" → "en-US"); none when there is none.
    virtual std::optional<std::string> supportedLocale(std::string_view identifier) const = 0;
    virtual AssetStatus status(const std::string& locale) const = 0;
    // Keeps the locale's model in use; true when it is reserved now.
    virtual bool reserve(const std::string& locale) = 0;
    // Downloads and installs a locale's model when called; empty when the platform offers no installation.
    virtual std::function<void()> installationRequest(const std::string& locale) = 0;
    // The format the locale's analyzer takes; none when it has no model.
    virtual std::optional<AnalyzerFormat> bestFormat(const std::string& locale) const = 0;
    // A new analyzer for an installed locale; throws SpeechError.
    virtual std::unique_ptr<SpeechAnalyzer> openAnalyzer(const std::string& locale, AnalyzerOptions options) = 0;
};

// pocketsphinx with the models under `modelRoot` (one folder per locale: "en-us" holds the acoustic
// model folder "en-us", the language model "en-us.lm.bin" and the dictionary "cmudict-en-us.dict"
// or "en-us.dict"). There is no installation request: models come with the distribution's packages.
std::shared_ptr<SpeechSystem> makePocketSphinxSystem(std::string modelRoot = "/usr/share/pocketsphinx/model");

// The process's recogniser (pocketsphinx under its default model folder).
std::shared_ptr<SpeechSystem> systemSpeech();

} // namespace tavik::platform::speech
