#pragma once

// The system recogniser's analyzers of one session's language probes: one per candidate locale,
// opened at its first probe and kept for the session, reset between probes so that nothing one
// probe heard (its normalisation included) reaches the next. A speech system over the system's own
// for the probe sessions; safe from any thread.

#include <memory>
#include <mutex>
#include <vector>

#include "SystemSpeech/ProbeLane.hpp"
#include "SystemSpeech/SpeechAssets.hpp"
#include "SystemSpeech/SystemSpeechSession.hpp"

namespace TavikServices {

class ProbeRecognisers final : public tavik::platform::speech::SpeechSystem,
                               public std::enable_shared_from_this<ProbeRecognisers> {
public:
    static std::shared_ptr<ProbeRecognisers> over(SpeechSystemRef speech);

    bool available() const override { return speech_->available(); }
    std::vector<std::string> supportedLocales() const override { return speech_->supportedLocales(); }
    std::optional<std::string> supportedLocale(std::string_view identifier) const override {
        return speech_->supportedLocale(identifier);
    }
    tavik::platform::speech::AssetStatus status(const std::string& locale) const override { return speech_->status(locale); }
    bool reserve(const std::string& locale) override { return speech_->reserve(locale); }
    std::function<void()> installationRequest(const std::string& locale) override {
        return speech_->installationRequest(locale);
    }
    std::optional<tavik::platform::speech::AnalyzerFormat> bestFormat(const std::string& locale) const override {
        return speech_->bestFormat(locale);
    }
    // The locale's kept analyzer, reset, while no probe uses it; else a new one, kept once it is
    // given back (one per locale).
    std::unique_ptr<tavik::platform::speech::SpeechAnalyzer> openAnalyzer(const std::string& locale,
                                                                          tavik::platform::speech::AnalyzerOptions options) override;

private:
    class Lease;
    struct Kept {
        std::string locale;
        tavik::platform::speech::AnalyzerOptions options;
        std::unique_ptr<tavik::platform::speech::SpeechAnalyzer> analyzer;
    };

    explicit ProbeRecognisers(SpeechSystemRef speech) : speech_(std::move(speech)) {}
    void giveBack(Kept kept);

    SpeechSystemRef speech_;
    std::mutex mutex_;
    std::vector<Kept> free_;
};

// Probe sessions (fast and volatile results with confidences, no downloads) over `recognisers`.
ProbeSessionMaker probeSessions(std::shared_ptr<ProbeRecognisers> recognisers, SystemSpeechEnvironment environment = {});

} // namespace TavikServices
