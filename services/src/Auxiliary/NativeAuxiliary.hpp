#pragma once

// Auxiliary analysis of one source session: speech detection, speaker diarization and spoken-language
// identification beside recognition. The back end (`AuxiliaryComputing`) does the inference; this
// service decides what is analysed and when, and delivers events in order.
//
// Audio is cut into 512-sample detector chunks, 32,000-sample diarization chunks and 48,000-sample
// language windows every 24,000 samples (or 3 s after a speech onset, when that comes first).
// Live (`realtime`): diarization and language work run on workers with 5 s watchdogs, a 5 s
// diarization backlog limit, only the newest waiting window and stale language results dropped.
// From a file: everything runs inline inside `push`, so nothing is dropped.
// A failing capability is switched off with a capability-disabled event; the language model failing
// while language selection runs only stops the model, and windows still yield empty evidence.
//
// All state lives on the service's strand. Create with `make`; the object must be held by a
// shared_ptr, which its background tasks keep alive.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "Async/Async.hpp"
#include "Auxiliary/SpeechSegments.hpp"
#include "Contracts/SessionContracts.hpp"
#include "Mailbox/Mailbox.hpp"
#include "clock/Clock.h"

namespace TavikServices {

class NativeAuxiliary final : public AuxiliarySession, public std::enable_shared_from_this<NativeAuxiliary> {
public:
    struct Switches {
        bool diarization = false;
        bool lid = false;
        bool languageSelection = false;
        bool debug = false;
        bool speechDetection = false; // or-ed with lid and languageSelection
        bool realtime = false;
    };

    static constexpr std::int64_t eventCapacity = 64;
    static constexpr std::uint64_t diarizationChunk = 32'000;
    static constexpr std::uint64_t languageWindow = 48'000;
    static constexpr std::uint64_t languageStride = 24'000;
    static constexpr std::uint64_t diarizationBacklog = 80'000;
    static constexpr std::uint64_t staleLanguage = 32'000;
    static constexpr auto watchdog = std::chrono::seconds(5);

    static std::shared_ptr<NativeAuxiliary> make(std::shared_ptr<AuxiliaryComputing> inference, Switches switches,
                                                 tavik::platform::ClockRef clock = tavik::platform::Clock::continuous(),
                                                 std::shared_ptr<SerialExecutor> executor = nullptr);

    const Mailbox<AuxiliaryEvent>& events() const noexcept override { return events_; }
    Async<void> prepare() override;
    // Fails with "auxiliary_discontinuity" unless the block starts where the last one ended.
    Async<void> push(AuxiliaryInput input) override;
    Async<void> finish(bool drain) override;

private:
    struct LanguageWindow {
        std::vector<float> samples;
        SampleRange range;
        std::uint64_t epoch = 0;
        std::uint64_t speech = 0;
    };
    // A background task with an id, so a finished worker clears only its own slot.
    struct Worker {
        std::uint64_t id = 0;
        Task<void> task;
    };

    NativeAuxiliary(std::shared_ptr<AuxiliaryComputing> inference, Switches switches, tavik::platform::ClockRef clock,
                    std::shared_ptr<SerialExecutor> executor);

    Async<void> runSpeechDetection(const std::vector<float>& samples, std::uint64_t epoch);
    Async<void> runDiarization(PCMBlock chunk);
    Async<void> scheduleLanguageWindow();
    Async<void> runLanguageWindow(LanguageWindow window);
    Async<void> diarizationLoop(std::uint64_t id);
    Async<void> languageLoop(std::uint64_t id);
    Async<void> cleanup(AuxiliaryCapability capability, std::optional<Task<void>> worker);
    Async<void> deadline(AuxiliaryCapability capability);
    Async<void> runFinish(bool drain);
    Async<void> flushPendingDisables();

    void disable(AuxiliaryCapability capability, const std::string& reason);
    void armDeadline(AuxiliaryCapability capability);
    void clearDeadline(AuxiliaryCapability capability);
    void scheduleCleanup(AuxiliaryCapability capability);
    void startDiarizationWorker();
    void startLanguageWorker();
    void cancel(std::optional<Worker>& worker);
    bool isRetired(AuxiliaryCapability capability) const { return retired_.count(capability) != 0; }
    bool languageWanted() const { return (switches_.lid || switches_.languageSelection) && !isRetired(AuxiliaryCapability::languageDetection); }
    bool diarizationWanted() const { return switches_.diarization && !isRetired(AuxiliaryCapability::diarization); }
    // Offers an event; false when the mailbox refused it.
    bool offer(AuxiliaryEvent event);

    Mailbox<AuxiliaryEvent> events_{eventCapacity};
    std::shared_ptr<AuxiliaryComputing> inference_;
    Switches switches_;
    tavik::platform::ClockRef clock_;
    std::shared_ptr<SerialExecutor> executor_;

    std::vector<float> speechBuffer_;
    std::uint64_t speechCursor_ = 0;
    SpeechHistory speechHistory_;
    SpeechSegments speechSegments_;
    std::vector<float> diarBuffer_;
    std::vector<float> lidBuffer_;
    std::uint64_t total_ = 0;
    std::uint64_t diarCursor_ = 0;
    std::uint64_t nextLid_ = languageWindow;
    std::optional<std::uint64_t> firstSegmentProbe_;
    std::uint64_t revision_ = 0;
    std::uint64_t lastLidEnd_ = 0;
    std::uint64_t lastEpoch_ = 0;
    bool finished_ = false;
    bool abandoning_ = false;
    std::optional<Task<void>> finishTask_;
    std::set<AuxiliaryCapability> retired_;
    bool diarPrepared_ = false;
    bool lidPrepared_ = false;
    bool lidFailed_ = false;
    std::vector<PCMBlock> diarQueue_;
    std::optional<LanguageWindow> pendingLanguage_;
    std::optional<Worker> diarWorker_;
    std::optional<Worker> languageWorker_;
    std::map<AuxiliaryCapability, Task<void>> deadlines_;
    std::map<AuxiliaryCapability, Task<void>> cleanups_;
    std::vector<AuxiliaryEvent> pendingDisables_;
    std::uint64_t nextWorker_ = 1;
};

// The debug line of one identified window: "lid t=3.0s speech=1.536s en=0.900 de=0.050".
std::string languageDebugLine(std::uint64_t windowEnd, std::uint64_t speechSamples,
                              const std::map<std::string, double>& probabilities);

} // namespace TavikServices
