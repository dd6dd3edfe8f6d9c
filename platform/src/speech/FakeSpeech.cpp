/*
 * Plays back scripted speech recognition without looking at the audio: samples are only counted,
 * and a script's steps are reported once the count reaches them. The system object opens analyzers
 * and logs calls made to it, and its analyzers work on state shared with it under one mutex.
 * Completion callbacks run after that mutex is released, so they may call back in. A script can
 * hold an analysis, which then waits for release(), a cancel or a reset.
 */
#include "speech/FakeSpeech.h"

#include <algorithm>
#include <utility>

namespace tavik::platform::speech {

// Owned jointly by the system and its analyzers. Each successful opening appends one counter and
// one set of options, so equal indexes in the two lists mean the same analyzer, and a counter
// stays readable after its analyzer is gone.
struct FakeSpeechSystem::Shared {
    std::mutex mutex;
    std::vector<std::string> calls;
    std::vector<std::shared_ptr<std::uint64_t>> analyzed;
    std::vector<AnalyzerOptions> options;
    std::vector<std::function<void()>> held;
    int cancelled = 0;
    int resets = 0;
};

namespace {

class FakeAnalyzer final : public SpeechAnalyzer {
public:
    FakeAnalyzer(AnalyzerScript script, AnalyzerOptions options, std::shared_ptr<FakeSpeechSystem::Shared> shared,
                 std::shared_ptr<std::uint64_t> analyzed)
        : script_(std::move(script)), options_(options), shared_(std::move(shared)), analyzed_(std::move(analyzed)) {}

    void analyze(std::vector<std::int16_t> samples, Done done) override {
        std::unique_lock lock(shared_->mutex);
        if (cancelled_) {
            lock.unlock();
            return done({}, std::make_exception_ptr(AnalysisCancelled()));
        }
        *analyzed_ += samples.size();
        auto [results, error] = due(*analyzed_);
        // The results are already worked out and only their delivery waits, so next_ has moved on
        // before release() runs.
        if (script_.holdAnalysis) {
            pending_.push_back(done);
            shared_->held.push_back([done, results, error] { done(results, error); });
            return;
        }
        lock.unlock();
        done(std::move(results), error);
    }

    // The skipped samples count as analyzed: the steps they reach are reported.
    void skip(std::uint64_t samples, Done done) override {
        std::unique_lock lock(shared_->mutex);
        if (cancelled_) {
            lock.unlock();
            return done({}, std::make_exception_ptr(AnalysisCancelled()));
        }
        *analyzed_ += samples;
        // holdAnalysis plays no part here: a skip completes at once.
        auto [results, error] = due(*analyzed_);
        lock.unlock();
        done(std::move(results), error);
    }

    void finalize(Done done) override {
        std::unique_lock lock(shared_->mutex);
        if (cancelled_) {
            lock.unlock();
            return done({}, std::make_exception_ptr(AnalysisCancelled()));
        }
        if (script_.neverEnds) {
            pending_.push_back(std::move(done));
            return;
        }
        // The largest count reaches every step that is left, though the first error among them
        // still ends the list.
        auto [results, error] = due(UINT64_MAX);
        lock.unlock();
        done(std::move(results), error);
    }

    void cancel() override {
        std::vector<Done> pending;
        {
            // The waiting callbacks are moved out under the lock and called after it. A second
            // cancel returns early, so each analyzer is counted once until a reset.
            std::lock_guard lock(shared_->mutex);
            if (cancelled_) return;
            cancelled_ = true;
            ++shared_->cancelled;
            pending.swap(pending_);
            shared_->held.clear();
        }
        for (auto& done : pending) done({}, std::make_exception_ptr(AnalysisCancelled()));
    }

    // The script starts over, with nothing analyzed.
    void reset() override {
        std::vector<Done> pending;
        {
            std::lock_guard lock(shared_->mutex);
            ++shared_->resets;
            // Makes a cancelled analyzer usable again; unlike a repeated cancel, every reset is
            // counted.
            cancelled_ = false;
            next_ = 0;
            *analyzed_ = 0;
            pending.swap(pending_);
            shared_->held.clear();
        }
        for (auto& done : pending) done({}, std::make_exception_ptr(AnalysisCancelled()));
    }

private:
    // The steps reached at `samples`, up to the first error, as the options let them be reported.
    std::pair<std::vector<TranscriptResult>, std::exception_ptr> due(std::uint64_t samples) {
        // The caller holds the mutex. With steps at 100 and 200, a count of 150 gives the first
        // and a later count of 200 the second, since next_ keeps the place. A step passed is used
        // up, even an error or a volatile result that the options leave out. Results found before
        // an error are returned along with it.
        std::vector<TranscriptResult> results;
        while (next_ < script_.steps.size() && script_.steps[next_].atSamples <= samples) {
            const auto& step = script_.steps[next_++];
            if (step.error) return {std::move(results), std::make_exception_ptr(SpeechError(*step.error))};
            if (!step.result || (!step.result->isFinal && !options_.volatileResults)) continue;
            results.push_back(*step.result);
            if (!options_.confidence)
                for (auto& run : results.back().runs) run.confidence.reset();
        }
        return {std::move(results), nullptr};
    }

    AnalyzerScript script_;
    AnalyzerOptions options_;
    std::shared_ptr<FakeSpeechSystem::Shared> shared_;
    std::shared_ptr<std::uint64_t> analyzed_;
    std::size_t next_ = 0;
    bool cancelled_ = false;
    std::vector<Done> pending_;
};

} // namespace

FakeSpeechSystem::FakeSpeechSystem() : shared_(std::make_shared<Shared>()) {}
FakeSpeechSystem::~FakeSpeechSystem() = default;

// Takes the mutex itself, so a caller must not hold it already.
void FakeSpeechSystem::record(std::string call) const {
    std::lock_guard lock(shared_->mutex);
    shared_->calls.push_back(std::move(call));
}

std::vector<std::string> FakeSpeechSystem::calls() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->calls;
}

std::vector<std::uint64_t> FakeSpeechSystem::analyzedSamples() const {
    std::lock_guard lock(shared_->mutex);
    std::vector<std::uint64_t> out;
    for (const auto& count : shared_->analyzed) out.push_back(*count);
    return out;
}

std::vector<AnalyzerOptions> FakeSpeechSystem::openedOptions() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->options;
}

void FakeSpeechSystem::release() {
    std::vector<std::function<void()>> held;
    {
        std::lock_guard lock(shared_->mutex);
        // Swapping under the lock lets the completions run without it; an analysis held while they
        // run waits for the next release.
        held.swap(shared_->held);
    }
    for (auto& complete : held) complete();
}

int FakeSpeechSystem::cancelledAnalyzers() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->cancelled;
}

int FakeSpeechSystem::analyzerResets() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->resets;
}

std::vector<std::string> FakeSpeechSystem::supportedLocales() const {
    if (!isAvailable) return {};
    std::vector<std::string> out;
    for (const auto& [locale, status] : statuses) out.push_back(locale);
    std::reverse(out.begin(), out.end()); // the platform's order is not sorted
    return out;
}

std::optional<std::string> FakeSpeechSystem::supportedLocale(std::string_view identifier) const {
    std::string key(identifier);
    // An equivalent wins over the identifier's own entry, and its target is not checked against
    // statuses.
    if (auto it = equivalents.find(key); it != equivalents.end()) return it->second;
    if (statuses.count(key)) return key;
    return std::nullopt;
}

AssetStatus FakeSpeechSystem::status(const std::string& locale) const {
    record("status " + locale);
    auto it = statuses.find(locale);
    return it == statuses.end() ? AssetStatus::unsupported : it->second;
}

bool FakeSpeechSystem::reserve(const std::string& locale) {
    record("reserve " + locale);
    return true;
}

std::function<void()> FakeSpeechSystem::installationRequest(const std::string& locale) {
    auto it = afterInstallation.find(locale);
    // The empty function tells the caller that there is nothing to install.
    if (it == afterInstallation.end()) return {};
    AssetStatus installed = it->second;
    // No status changes until the returned function is called; it uses this system, which must
    // still exist then.
    return [this, locale, installed] {
        record("install " + locale);
        statuses[locale] = installed;
    };
}

std::optional<AnalyzerFormat> FakeSpeechSystem::bestFormat(const std::string& locale) const {
    auto it = statuses.find(locale);
    if (it == statuses.end() || it->second != AssetStatus::installed) return std::nullopt;
    return AnalyzerFormat{};
}

std::unique_ptr<SpeechAnalyzer> FakeSpeechSystem::openAnalyzer(const std::string& locale, AnalyzerOptions options) {
    record("open " + locale);
    // The attempt is logged before the error is thrown, but a failed opening leaves no counter or
    // options behind.
    if (openError) throw SpeechError(*openError);
    auto analyzed = std::make_shared<std::uint64_t>(0);
    {
        std::lock_guard lock(shared_->mutex);
        shared_->analyzed.push_back(analyzed);
        shared_->options.push_back(options);
    }
    auto it = scripts.find(locale);
    return std::make_unique<FakeAnalyzer>(it == scripts.end() ? AnalyzerScript{} : it->second, options, shared_, analyzed);
}

} // namespace tavik::platform::speech
