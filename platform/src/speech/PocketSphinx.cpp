#include "speech/SpeechRecognition.h"

#include "speech/SentenceForm.h"

#include <sphinxbase/err.h>
#include <pocketsphinx.h>

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <charconv>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <mutex>
#include <thread>

namespace tavik::platform::speech {
namespace {

namespace fs = std::filesystem;

constexpr double sampleRate = 16000;
constexpr std::int64_t samplesPerFrame = 160; // pocketsphinx reports 100 frames per second
constexpr std::size_t decodeStep = 1600;      // cancel() is noticed between steps of 0.1 s
// The voice detector ends an utterance at the pause people leave between sentences; a long
// utterance ends at a pause between words once it passes the soft bound, and at the hard bound
// wherever it is.
constexpr int sentencePause = 30; // frames of silence
constexpr int wordPause = 10;     // frames of the best path after its last word
constexpr std::int64_t softBound = 8 * 16000;
constexpr std::int64_t maxUtterance = 15 * 16000;
constexpr std::size_t preRoll = 8000;         // audio kept before an utterance starts
constexpr std::size_t refineLimit = 3 * 16000; // the longest cold utterance decoded again: its pass stays short
constexpr std::int64_t warmAfter = 10 * 16000; // speech after which the live normalisation has settled
constexpr std::int64_t partialEvery = 4000;   // a volatile hypothesis at most every 0.25 s of audio (half with fast results)

struct LocaleModel {
    const char* locale;
    const char* folder;
    const char* fullStop = ".";
};

// Locales with a pocketsphinx model layout; only those whose files are present are installed.
constexpr LocaleModel knownModels[] = {
    {"de-DE", "de-de"}, {"en-US", "en-us"}, {"es-ES", "es-es"}, {"fr-FR", "fr-fr"}, {"it-IT", "it-it"},
    {"nl-NL", "nl-nl"}, {"pt-BR", "pt-br"}, {"ru-RU", "ru-ru"}, {"zh-CN", "zh-cn", "\u3002"},
};

std::string lowered(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

struct ModelFiles {
    fs::path acoustic, language, dictionary;
};

std::optional<ModelFiles> modelFiles(const fs::path& root, const LocaleModel& model) {
    fs::path folder = root / model.folder;
    std::error_code ec;
    ModelFiles files{folder / model.folder, folder / (std::string(model.folder) + ".lm.bin"), {}};
    for (const auto& name : {"cmudict-" + std::string(model.folder) + ".dict", std::string(model.folder) + ".dict"}) {
        if (fs::is_regular_file(folder / name, ec)) {
            files.dictionary = folder / name;
            break;
        }
    }
    if (files.dictionary.empty() || !fs::is_directory(files.acoustic, ec) ||
        !fs::is_regular_file(files.acoustic / "mdef", ec) || !fs::is_regular_file(files.language, ec))
        return std::nullopt;
    return files;
}

// A word of a pocketsphinx hypothesis: fillers ("<s>", "<sil>", "[NOISE]", "++GARBAGE++") are not words;
// alternative pronunciations ("read(2)") are written as the word.
std::optional<std::string> spokenWord(const char* raw) {
    std::string_view word(raw ? raw : "");
    if (word.empty() || word.front() == '<' || word.front() == '[' || word.front() == '+') return std::nullopt;
    if (auto paren = word.find('('); paren != std::string_view::npos && paren > 0) word = word.substr(0, paren);
    return std::string(word);
}

// pocketsphinx logs through one process-wide stream, which a decoder given its own log file closes
// and replaces as it loads: decoders loading on several threads at once (a language probe beside
// the source's recogniser) then write to, and close, a stream another thread just closed. Logging
// is switched off once, before the first decoder.
void silenceLogging() {
    static std::once_flag once;
    std::call_once(once, [] { err_set_logfp(nullptr); });
}

class Decoder {
public:
    explicit Decoder(const ModelFiles& files) {
        silenceLogging();
        config_ = cmd_ln_init(nullptr, ps_args(), TRUE, "-hmm", files.acoustic.c_str(), "-lm", files.language.c_str(),
                              "-dict", files.dictionary.c_str(),
                              // One forward pass with a bounded beam keeps decoding well under real time;
                              // the lattice pass at the end of an utterance gives word posteriors.
                              "-fwdflat", "no", "-bestpath", "yes", "-maxhmmpf", "3000",
                              // The noise estimate outlives a stream restart and would spoil the
                              // whole-utterance pass of a cold stream.
                              "-remove_noise", "no",
                              "-vad_postspeech", std::to_string(sentencePause).c_str(), nullptr);
        if (!config_) throw SpeechError("pocketsphinx rejected its configuration");
        decoder_ = ps_init(config_);
        if (!decoder_) {
            cmd_ln_free_r(config_);
            throw SpeechError("pocketsphinx could not load the speech model");
        }
        restartStream();
    }
    // A model is about a million small blocks in the arenas of the threads that loaded and ran it.
    // Freed, glibc keeps them resident (a freed large block raises the trim threshold, and free
    // pages inside an arena are never returned), so every short-lived decoder, one per language
    // probe, left its model's size behind. They go back to the system with the decoder.
    ~Decoder() {
        ps_free(decoder_);
        cmd_ln_free_r(config_);
        malloc_trim(0);
    }
    Decoder(const Decoder&) = delete;
    Decoder& operator=(const Decoder&) = delete;

    // Frame numbers count from the start of a stream.
    void restartStream() {
        if (ps_start_stream(decoder_) < 0) throw SpeechError("pocketsphinx could not start a stream");
    }
    void start() {
        if (ps_start_utt(decoder_) < 0) throw SpeechError("pocketsphinx could not start an utterance");
    }
    void process(const std::int16_t* samples, std::size_t count, bool wholeUtterance = false) {
        if (ps_process_raw(decoder_, samples, count, FALSE, wholeUtterance ? TRUE : FALSE) < 0)
            throw SpeechError("pocketsphinx failed to decode audio");
    }
    void end() {
        if (ps_end_utt(decoder_) < 0) throw SpeechError("pocketsphinx could not end an utterance");
    }
    bool inSpeech() const { return ps_get_in_speech(decoder_) != 0; }
    std::string hypothesis() const {
        std::int32_t score = 0;
        const char* text = ps_get_hyp(decoder_, &score);
        return text ? text : "";
    }

    // Frames of the live best path after its last word; none before its first word.
    std::optional<int> trailingSilence() const {
        std::optional<int> lastEnd;
        int pathEnd = 0;
        for (ps_seg_t* seg = ps_seg_iter(decoder_); seg; seg = ps_seg_next(seg)) {
            int first = 0, last = 0;
            ps_seg_frames(seg, &first, &last);
            pathEnd = last + 1;
            if (spokenWord(ps_seg_word(seg))) lastEnd = last + 1;
        }
        if (!lastEnd) return std::nullopt;
        return pathEnd - *lastEnd;
    }

    // The best path's words as runs placed `originSamples` after the first sample analyzed (where
    // the stream started); confidences only for a closed utterance (a partial path carries no posterior).
    std::vector<TranscriptRun> runs(std::int64_t originSamples, bool withConfidence) const {
        std::vector<TranscriptRun> out;
        logmath_t* logmath = ps_get_logmath(decoder_);
        for (ps_seg_t* seg = ps_seg_iter(decoder_); seg; seg = ps_seg_next(seg)) {
            auto word = spokenWord(ps_seg_word(seg));
            if (!word) continue;
            int first = 0, last = 0;
            ps_seg_frames(seg, &first, &last);
            TranscriptRun run;
            if (!out.empty()) out.back().text += ' '; // a word carries the space after it
            run.text = *word;
            double start = static_cast<double>(originSamples + first * samplesPerFrame) / sampleRate;
            double end = static_cast<double>(originSamples + (last + 1) * samplesPerFrame) / sampleRate;
            run.timeRange = MediaTimeRange{start, std::max(0.0, end - start)};
            if (withConfidence) {
                std::int32_t acoustic = 0, language = 0, backoff = 0;
                run.confidence = logmath_exp(logmath, ps_seg_prob(seg, &acoustic, &language, &backoff));
            }
            out.push_back(std::move(run));
        }
        return out;
    }

private:
    cmd_ln_t* config_ = nullptr;
    ps_decoder_t* decoder_ = nullptr;
};

TranscriptResult resultOf(std::vector<TranscriptRun> runs, MediaTimeRange fallback, bool isFinal) {
    TranscriptResult result;
    result.isFinal = isFinal;
    result.range = fallback;
    if (!runs.empty()) {
        double start = runs.front().timeRange->start;
        result.range = MediaTimeRange{start, std::max(0.0, runs.back().timeRange->end() - start)};
    }
    result.runs = std::move(runs);
    return result;
}

// One decoder over the whole stream: its live search gives the volatile hypotheses, its voice
// detector the utterance ends, and the same search, closed, the final text. Closing an utterance
// costs only the lattice pass over it, so live text goes on right after, and partials and finals
// come from one search and agree.
//
// Until some seconds of speech have been heard the live cepstral mean still sits at the model's
// default, and a short utterance (up to 3 s) comes out far better decoded again as a whole,
// normalised over itself; that pass costs a fraction of the utterance's length.
class Recognizer {
public:
    Recognizer(const ModelFiles& files, AnalyzerOptions options, SentenceStyle style)
        : decoder_(files), options_(options), partialEvery_(options.fastResults ? partialEvery / 2 : partialEvery),
          style_(std::move(style)) {
        decoder_.start();
    }

    void analyze(const std::int16_t* samples, std::size_t count, std::vector<TranscriptResult>& out) {
        decoder_.process(samples, count);
        total_ += static_cast<std::int64_t>(count);
        if (!warm_) utterance_.insert(utterance_.end(), samples, samples + count);
        bool speaking = decoder_.inSpeech();
        if (speaking && !inUtterance_) {
            inUtterance_ = true;
            utteranceStart_ = total_;
            sincePartial_ = 0;
        }
        if (!inUtterance_) {
            if (utterance_.size() > 2 * preRoll) dropLeading(utterance_.size() - preRoll);
            return;
        }
        if (!speaking || endsHere()) {
            close(out);
            return;
        }
        sincePartial_ += static_cast<std::int64_t>(count);
        if (!options_.volatileResults || sincePartial_ < partialEvery_) return;
        sincePartial_ = 0;
        std::string hypothesis = decoder_.hypothesis();
        if (hypothesis.empty() || hypothesis == lastPartial_) return;
        lastPartial_ = hypothesis;
        out.push_back(resultOf(decoder_.runs(streamStart_, false), span(), false));
    }

    void finalize(std::vector<TranscriptResult>& out) {
        if (inUtterance_) close(out);
    }

private:
    // Past the soft bound an utterance ends at the next pause between words, at the hard bound wherever it is.
    bool endsHere() const {
        const std::int64_t length = total_ - utteranceStart_;
        if (length >= maxUtterance) return true;
        if (length < softBound) return false;
        auto silence = decoder_.trailingSilence();
        return silence && *silence >= wordPause;
    }
    MediaTimeRange span() const {
        double start = static_cast<double>(utteranceStart_) / sampleRate;
        return MediaTimeRange{start, static_cast<double>(total_) / sampleRate - start};
    }
    void dropLeading(std::size_t count) {
        utterance_.erase(utterance_.begin(), utterance_.begin() + static_cast<std::ptrdiff_t>(count));
    }
    void close(std::vector<TranscriptResult>& out) {
        decoder_.end();
        auto runs = decoder_.runs(streamStart_, options_.confidence);
        if (!warm_ && utterance_.size() <= refineLimit) {
            const auto kept = static_cast<std::int64_t>(utterance_.size());
            decoder_.restartStream();
            decoder_.start();
            decoder_.process(utterance_.data(), utterance_.size(), true);
            decoder_.end();
            runs = decoder_.runs(total_ - kept, options_.confidence);
            decoder_.restartStream();
            streamStart_ = total_;
        }
        heard_ += total_ - utteranceStart_;
        warm_ = heard_ >= warmAfter;
        utterance_.clear();
        sentenceForm(runs, style_);
        // An utterance that ends as silence still closes a hypothesis shown before it.
        if (!runs.empty() || !lastPartial_.empty()) {
            TranscriptResult result = resultOf(std::move(runs), span(), true);
            result.finalizationTime = static_cast<double>(total_) / sampleRate;
            out.push_back(std::move(result));
        }
        decoder_.start();
        inUtterance_ = false;
        lastPartial_.clear();
    }

    Decoder decoder_;
    AnalyzerOptions options_;
    std::int64_t partialEvery_;
    std::int64_t total_ = 0;
    std::int64_t streamStart_ = 0;
    std::int64_t utteranceStart_ = 0;
    std::int64_t sincePartial_ = 0;
    std::int64_t heard_ = 0; // speech in closed utterances
    bool warm_ = false;
    bool inUtterance_ = false;
    std::vector<std::int16_t> utterance_; // while cold: the open utterance and the audio just before it
    std::string lastPartial_;
    SentenceStyle style_;
};

// The decoder and its work queue, shared by the analyzer and its worker thread: an analyzer that
// goes away never waits for the step being decoded; the worker ends after it and frees the decoder.
// cancel() answers the running work at once; the worker drops what that work still produces.
class AnalyzerCore {
public:
    using Done = SpeechAnalyzer::Done;

    AnalyzerCore(const ModelFiles& files, AnalyzerOptions options, SentenceStyle style)
        : recognizer_(files, options, std::move(style)) {}

    void enqueue(std::vector<std::int16_t> samples, bool finalize, Done done) {
        {
            std::lock_guard lock(mutex_);
            if (!cancelled_) {
                jobs_.push_back(Job{std::move(samples), finalize, std::move(done)});
                wake_.notify_one();
                return;
            }
        }
        done({}, std::make_exception_ptr(AnalysisCancelled()));
    }

    void cancel() {
        std::deque<Job> dropped;
        Done running;
        {
            std::lock_guard lock(mutex_);
            cancelled_ = true;
            dropped.swap(jobs_);
            running.swap(running_);
        }
        if (running) running({}, std::make_exception_ptr(AnalysisCancelled()));
        for (auto& job : dropped) job.done({}, std::make_exception_ptr(AnalysisCancelled()));
    }

    void stop() {
        cancel();
        std::lock_guard lock(mutex_);
        stopping_ = true;
        wake_.notify_all();
    }

    static void run(std::shared_ptr<AnalyzerCore> core) {
        for (;;) {
            Job job;
            {
                std::unique_lock lock(core->mutex_);
                core->wake_.wait(lock, [&] { return core->stopping_ || !core->jobs_.empty(); });
                if (core->jobs_.empty()) return;
                job = std::move(core->jobs_.front());
                core->jobs_.pop_front();
                core->running_ = std::move(job.done);
            }
            core->perform(job);
        }
    }

private:
    struct Job {
        std::vector<std::int16_t> samples;
        bool finalize = false;
        Done done;
    };

    bool isCancelled() {
        std::lock_guard lock(mutex_);
        return cancelled_;
    }

    void perform(Job& job) {
        std::vector<TranscriptResult> results;
        std::exception_ptr error;
        try {
            if (failed_) std::rethrow_exception(failed_);
            for (std::size_t at = 0; at < job.samples.size(); at += decodeStep) {
                if (isCancelled()) throw AnalysisCancelled();
                recognizer_.analyze(job.samples.data() + at, std::min(decodeStep, job.samples.size() - at), results);
            }
            if (job.finalize) {
                if (isCancelled()) throw AnalysisCancelled();
                recognizer_.finalize(results);
            }
        } catch (const AnalysisCancelled&) {
            error = std::current_exception();
        } catch (...) {
            error = failed_ = std::current_exception();
        }
        if (error) results.clear();
        Done done;
        {
            std::lock_guard lock(mutex_);
            done.swap(running_);
        }
        if (done) done(std::move(results), error); // empty when cancel() has answered it
    }

    Recognizer recognizer_;
    std::exception_ptr failed_; // a decoder failure ends the stream for good
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<Job> jobs_;
    Done running_;
    bool cancelled_ = false;
    bool stopping_ = false;
};

class PocketSphinxAnalyzer final : public SpeechAnalyzer {
public:
    PocketSphinxAnalyzer(const ModelFiles& files, AnalyzerOptions options, SentenceStyle style)
        : core_(std::make_shared<AnalyzerCore>(files, options, std::move(style))) {
        std::thread(AnalyzerCore::run, core_).detach();
    }
    ~PocketSphinxAnalyzer() override { core_->stop(); }

    void analyze(std::vector<std::int16_t> samples, Done done) override { core_->enqueue(std::move(samples), false, std::move(done)); }
    void finalize(Done done) override { core_->enqueue({}, true, std::move(done)); }
    void cancel() override { core_->cancel(); }

private:
    std::shared_ptr<AnalyzerCore> core_;
};

class PocketSphinxSystem final : public SpeechSystem {
public:
    explicit PocketSphinxSystem(fs::path root) : root_(std::move(root)) {}

    bool available() const override { return true; }

    std::vector<std::string> supportedLocales() const override {
        std::vector<std::string> out;
        for (const auto& model : knownModels) out.emplace_back(model.locale);
        return out;
    }

    std::optional<std::string> supportedLocale(std::string_view identifier) const override {
        std::string wanted = lowered(identifier);
        std::replace(wanted.begin(), wanted.end(), '_', '-');
        for (const auto& model : knownModels)
            if (lowered(model.locale) == wanted) return model.locale;
        if (wanted.find('-') == std::string::npos && !wanted.empty())
            for (const auto& model : knownModels)
                if (lowered(model.locale).starts_with(wanted + "-")) return model.locale;
        return std::nullopt;
    }

    AssetStatus status(const std::string& locale) const override {
        const LocaleModel* model = find(locale);
        if (!model) return AssetStatus::unsupported;
        return modelFiles(root_, *model) ? AssetStatus::installed : AssetStatus::supported;
    }

    bool reserve(const std::string& locale) override { return find(locale) != nullptr; }
    std::function<void()> installationRequest(const std::string&) override { return {}; }

    std::optional<AnalyzerFormat> bestFormat(const std::string& locale) const override {
        if (status(locale) != AssetStatus::installed) return std::nullopt;
        return AnalyzerFormat{};
    }

    std::unique_ptr<SpeechAnalyzer> openAnalyzer(const std::string& locale, AnalyzerOptions options) override {
        const LocaleModel* model = find(locale);
        auto files = model ? modelFiles(root_, *model) : std::nullopt;
        if (!files) throw SpeechError("No pocketsphinx model is installed for " + locale);
        return std::make_unique<PocketSphinxAnalyzer>(*files, options, sentenceStyle(model->locale, model->fullStop));
    }

private:
    static const LocaleModel* find(const std::string& locale) {
        for (const auto& model : knownModels)
            if (locale == model.locale) return &model;
        return nullptr;
    }

    fs::path root_;
};

std::string formatNumber(double value) {
    char buffer[32];
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, 2);
    return ec == std::errc() ? std::string(buffer, end) : "nan";
}

} // namespace

std::string_view describe(AssetStatus status) noexcept {
    switch (status) {
    case AssetStatus::installed: return "installed";
    case AssetStatus::supported: return "supported";
    case AssetStatus::unsupported: break;
    }
    return "unsupported";
}

std::string describeAttributes(const TranscriptRun& run) {
    std::string out;
    if (run.timeRange) out = "time=" + formatNumber(run.timeRange->start) + "+" + formatNumber(run.timeRange->duration);
    if (run.confidence) out += (out.empty() ? "" : " ") + std::string("confidence=") + formatNumber(*run.confidence);
    return out;
}

std::string TranscriptResult::text() const {
    std::string out;
    for (const auto& run : runs) out += run.text;
    return out;
}

std::shared_ptr<SpeechSystem> makePocketSphinxSystem(std::string modelRoot) {
    return std::make_shared<PocketSphinxSystem>(std::move(modelRoot));
}

std::shared_ptr<SpeechSystem> systemSpeech() {
    static const std::shared_ptr<SpeechSystem> system = makePocketSphinxSystem();
    return system;
}

} // namespace tavik::platform::speech
