#pragma once

// The recognition session over the system's on-device recogniser. It takes 16 kHz mono audio of one
// source, feeds the recogniser through a bounded input queue on its own thread, and turns every
// result into sentence-level events (SentenceSplitting.hpp), each result followed by a finalisation
// mark when the recogniser tells how far its results are final.
//
// A serialised component: prepare, push, finish and the conversion of each result run on the
// session's executor. Create it with std::make_shared.

#include <atomic>
#include <memory>
#include <optional>

#include "Async/Async.hpp"
#include "Audio/PCMConverter.hpp"
#include "Contracts/SystemOnlyFactory.hpp"
#include "SystemSpeech/SpeechAssets.hpp"
#include "SystemSpeech/TranscriberEvents.hpp"
#include "language/NaturalLanguage.h"

namespace TavikServices {

// What a session reaches outside itself; the defaults are the system's.
struct SystemSpeechEnvironment {
    SpeechSystemRef speech = tavik::platform::speech::systemSpeech();
    std::shared_ptr<tavik::platform::language::LanguageIdentifier> language = tavik::platform::language::systemLanguageIdentifier();
    ExecutorRef executor;       // the session and its activities run over it; default: the shared pool
    tavik::platform::ClockRef uptime = tavik::platform::Clock::uptime();
};

class SystemSpeechSession : public ASRSession, public std::enable_shared_from_this<SystemSpeechSession> {
public:
    static constexpr std::int64_t eventCapacity = 128;
    static constexpr std::int64_t inputCapacity = 16;
    static constexpr std::int64_t resultCapacity = 16;

    SystemSpeechSession(ASRSpec specification, bool allowDownload, SystemSpeechConfiguration configuration,
                       SystemSpeechObserver observe = {}, SystemSpeechEnvironment environment = {},
                       Mailbox<ASREvent> events = Mailbox<ASREvent>(eventCapacity));
    ~SystemSpeechSession() override;

    const Mailbox<ASREvent>& events() const noexcept override { return events_; }
    // Once only: prepares the locale's assets (never downloading unless allowed) and starts the recogniser.
    Async<void> prepare() override;
    // 1 to 16,000 finite samples; waits while 16 inputs are queued for the recogniser.
    Async<void> push(std::vector<float> samples) override;
    // With drain, the results of all pushed audio and then the end of `events`; without, a prompt
    // stop. Later calls return the first call's outcome (a later call without drain still cuts a
    // running drain short).
    Async<void> finish(bool drain) override;
    // Pieces of audio the recogniser has dealt with.
    std::uint64_t progress() const noexcept override { return progress_->load(); }
    // Closes the utterance heard before the gap; later results are timed after it.
    Async<void> skip(std::uint64_t samples) override;

    const ASRSpec& specification() const noexcept { return specification_; }

private:
    // Samples to decode, or a gap of `skipped` samples before the next ones.
    struct AnalyzerInput {
        std::vector<std::int16_t> samples;
        std::uint64_t skipped = 0;
    };
    using Analyzer = std::shared_ptr<tavik::platform::speech::SpeechAnalyzer>;
    using Progress = std::shared_ptr<std::atomic<std::uint64_t>>;

    Async<void> finishingWork(bool drain);
    Async<void> sendConverted(const std::vector<PCMBufferRef>& buffers);
    static Async<void> resultTask(std::shared_ptr<SystemSpeechSession> self, Analyzer analyzer);
    static Async<void> analysisActivity(Analyzer analyzer, Mailbox<AnalyzerInput> input,
                                        Mailbox<tavik::platform::speech::TranscriptResult> results, Progress progress);
    static Async<void> resultActivity(std::shared_ptr<SystemSpeechSession> self,
                                      Mailbox<tavik::platform::speech::TranscriptResult> results);

    ASRSpec specification_;
    bool allowDownload_;
    SystemSpeechConfiguration configuration_;
    SystemSpeechObserver observe_;
    SystemSpeechEnvironment environment_;
    std::shared_ptr<SerialExecutor> executor_;
    Mailbox<ASREvent> events_;
    Mailbox<AnalyzerInput> input_{inputCapacity};
    std::shared_ptr<PCMConverter> converter_;
    PCMFormat analyzerFormat_{};
    Analyzer analyzer_;
    Task<void> task_;
    std::uint64_t inputSamples_ = 0;
    bool prepared_ = false;
    bool ended_ = false;
    Task<void> finishTask_;
    Progress progress_ = std::make_shared<std::atomic<std::uint64_t>>(0);
};

// The system recogniser as the recogniser factory reaches it.
class SystemSpeechProvider : public SystemSpeech {
public:
    explicit SystemSpeechProvider(SystemSpeechEnvironment environment = {}) : environment_(std::move(environment)) {}
    Async<void> prepareAssets(std::string locale, bool allowDownload) override;
    std::shared_ptr<ASRSession> makeSession(const ASRSpec& spec, SystemSpeechSessionOptions options) override;

    // Installs the system recogniser for SystemOnlyFactory (once, at start-up).
    static void install();

private:
    SystemSpeechEnvironment environment_;
};

} // namespace TavikServices
