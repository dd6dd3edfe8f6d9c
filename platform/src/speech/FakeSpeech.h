#pragma once

// A deterministic recogniser for tests: locales, statuses and installation are set by the test, and
// each analyzer plays a script of results against the number of samples pushed into it, leaving out
// what its options do not ask for (volatile results, confidences).

#include <map>
#include <mutex>

#include "speech/SpeechRecognition.h"

namespace tavik::platform::speech {

// One scripted step: once `atSamples` samples have been analyzed in total, the analyzer reports
// `result`, or fails with `error`. Steps not reached by the end of input are reported by finalize().
struct ScriptStep {
    std::uint64_t atSamples = 0;
    std::optional<TranscriptResult> result;
    std::optional<std::string> error;
};

struct AnalyzerScript {
    std::vector<ScriptStep> steps;
    // finalize() never completes (until cancel()).
    bool neverEnds = false;
    // analyze() completes only when the test calls FakeSpeechSystem::release().
    bool holdAnalysis = false;
};

class FakeSpeechSystem : public SpeechSystem {
public:
    FakeSpeechSystem();
    ~FakeSpeechSystem() override;

    bool isAvailable = true;
    std::map<std::string, AssetStatus> statuses;         // supported locales and their status
    std::map<std::string, std::string> equivalents;      // identifier → supported locale
    std::map<std::string, AnalyzerScript> scripts;       // per locale; default: no results
    std::map<std::string, AssetStatus> afterInstallation; // locales with an installation request
    std::optional<std::string> openError;                 // openAnalyzer fails with it

    // Calls made on this system, in order ("status en-US", "reserve en-US", "install en-US", "open en-US").
    std::vector<std::string> calls() const;
    // Samples analyzed per opened analyzer, in opening order.
    std::vector<std::uint64_t> analyzedSamples() const;
    // The options of each opened analyzer, in opening order.
    std::vector<AnalyzerOptions> openedOptions() const;
    // Completes every held analyze() call.
    void release();
    // Analyzers that were cancelled.
    int cancelledAnalyzers() const;
    // Resets of any analyzer.
    int analyzerResets() const;

    bool available() const override { return isAvailable; }
    std::vector<std::string> supportedLocales() const override;
    std::optional<std::string> supportedLocale(std::string_view identifier) const override;
    AssetStatus status(const std::string& locale) const override;
    bool reserve(const std::string& locale) override;
    std::function<void()> installationRequest(const std::string& locale) override;
    std::optional<AnalyzerFormat> bestFormat(const std::string& locale) const override;
    std::unique_ptr<SpeechAnalyzer> openAnalyzer(const std::string& locale, AnalyzerOptions options) override;

    struct Shared;

private:
    void record(std::string call) const;
    std::shared_ptr<Shared> shared_;
};

} // namespace tavik::platform::speech
