#pragma once

// A recogniser factory and session whose events are scripted against the audio they are fed.

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "Contracts/SessionContracts.hpp"
#include "Gate.hpp"
#include "clock/Clock.h"

namespace TavikServices::testing {

// What a scripted session does. Positions in events are relative to the session's origin (the
// session adds ASRSpec::origin to ranges, word ranges, finalizedThrough and skippedAudio).
struct RecogniserScript {
    // Emitted once the session has been fed at least `fed` samples.
    struct Cue {
        std::uint64_t fed = 0;
        ASREvent event;
    };
    std::vector<Cue> cues;
    // Called after every push with the samples fed before and after it; returns events to emit
    // (relative positions, like cues).
    std::function<std::vector<ASREvent>(std::uint64_t before, std::uint64_t after)> generator;
    // Emitted by finish(drain: true) before the events end.
    std::vector<ASREvent> onDrain;

    std::optional<ServiceError> prepareError;
    std::optional<Gate> prepareGate;   // prepare() waits for it
    bool prepareIgnoresCancellation = false; // ... even once its task is cancelled
    std::optional<ServiceError> pushError;
    std::uint64_t pushErrorAfter = 0;  // samples fed before pushError is raised
    std::optional<Gate> pushGate;      // a push waits for it once `pushGateAfter` samples were fed
    std::uint64_t pushGateAfter = 0;
    std::optional<ServiceError> finishError;
    bool drainNeverEnds = false;       // finish(drain: true) waits until its task is cancelled
    bool drainLeavesEventsOpen = false; // finish(drain: true) returns but the events never end
    bool endEventsAfterCues = false;   // the events end by themselves after the last cue
    // A recogniser slower than the speech: on `clock`, each push takes `secondsPerSecond` seconds
    // per second of audio it carries (2: twice slower than real time).
    tavik::platform::ClockRef clock;
    double secondsPerSecond = 0;
    // A recogniser held back for a while: the push that reaches `pauseAfter` samples first waits
    // `pause` on `clock`, making no progress.
    std::uint64_t pauseAfter = 0;
    tavik::platform::Duration pause{0};
};

class ScriptedRecogniserSession final : public ASRSession {
public:
    ScriptedRecogniserSession(ASRSpec spec, RecogniserScript script);

    const Mailbox<ASREvent>& events() const noexcept override { return events_; }
    Async<void> prepare() override;
    Async<void> push(std::vector<float> samples) override;
    Async<void> finish(bool drain) override;
    std::uint64_t progress() const noexcept override { return progress_.load(); }
    // The skipped samples count as fed: later cues and events are placed after the gap.
    Async<void> skip(std::uint64_t samples) override;

    // Raises progress(), as a session working through a long push does.
    void makeProgress() { progress_.fetch_add(1); }
    const ASRSpec& spec() const { return spec_; }
    std::uint64_t fed() const;
    std::vector<std::size_t> pushSizes() const;
    std::vector<bool> finishes() const; // drain flag of every finish call
    std::vector<SampleRange> skips() const; // relative to the origin

private:
    void emit(ASREvent event); // under mutex_
    ASRSpec spec_;
    RecogniserScript script_;
    Mailbox<ASREvent> events_{128};
    mutable std::mutex mutex_;
    std::uint64_t fed_ = 0;
    std::size_t nextCue_ = 0;
    std::vector<std::size_t> pushSizes_;
    std::vector<bool> finishes_;
    std::vector<SampleRange> skips_;
    bool paused_ = false;
    std::atomic<std::uint64_t> progress_{0};
};

// Makes scripted sessions; `scriptFor` picks each session's script (the same script by default).
class ScriptedRecogniserFactory final : public ASRFactory {
public:
    explicit ScriptedRecogniserFactory(RecogniserScript script = {});

    Async<void> prepare(RecognitionBackendName backend, std::vector<std::string> locales) override;
    std::shared_ptr<ASRSession> make(const ASRSpec& spec) override;

    std::function<RecogniserScript(const ASRSpec&)> scriptFor;
    std::optional<ServiceError> makeError;
    std::optional<ServiceError> prepareError;

    std::vector<std::shared_ptr<ScriptedRecogniserSession>> sessions() const;
    std::vector<std::vector<std::string>> preparedLocales() const;

private:
    RecogniserScript script_;
    mutable std::mutex mutex_;
    std::vector<std::shared_ptr<ScriptedRecogniserSession>> sessions_;
    std::vector<std::vector<std::string>> prepared_;
};

// A recognition event with one word per text, for scripts: range relative to the session's origin.
ASREvent recognition(std::uint64_t segment, std::uint64_t sequence, SampleRange range, std::string text, bool isFinal);

} // namespace TavikServices::testing
