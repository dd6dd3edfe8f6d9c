#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Async/Executors.hpp"
#include "Contracts/SessionContracts.hpp"
#include "Soniox/SonioxKeys.hpp"
#include "Soniox/SonioxResults.hpp"
#include "Soniox/SonioxSocket.hpp"
#include "clock/Clock.h"

namespace TavikServices {

using tavik::platform::ClockRef;
using tavik::platform::Duration;
using tavik::platform::Instant;

inline std::int64_t wholeMilliseconds(Duration d) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

// Judges from the service's progress whether the active stream is healthy, lagging, or in need
// of recovery.
struct SonioxBacklogWatch {
    enum class Verdict { none, watching, recover, healthy };
    struct Low {
        std::uint64_t lag;
        Instant time;
    };
    struct Healthy {
        std::uint64_t through;
        Instant time;
    };

    Instant connectedAt;
    bool realtime = false;
    std::optional<Low> low;
    std::optional<Healthy> healthy;

    // `lag` in milliseconds; `through` the stream's processed position.
    Verdict observe(std::uint64_t lag, std::uint64_t through, Instant now);
};

// A file-mode stream whose processing lag does not improve; the run loop replaces it.
class SonioxLocalRecovery : public std::exception {
public:
    const char* what() const noexcept override { return "Soniox stream fell behind"; }
};

// One WebSocket stream of a session, shared by its activities, the run loop and the hand-off.
struct SonioxStream {
    std::string id; // UUID text, upper case
    std::shared_ptr<SonioxSocket> socket;
    std::uint64_t origin = 0;
    Instant expiration;
    std::string message; // holds the key: never logged
    std::uint64_t cursor = 0;
    bool configured = false;
    std::uint64_t sentThrough = 0;
    std::uint64_t processedThrough = 0;
    std::uint64_t finalizedThrough = 0;
    std::int64_t progressResponses = 0;
    Instant lastReceived;
    Instant connectedAt;
    std::optional<std::uint64_t> eofThrough;
    std::optional<Instant> eofAt;
    bool finished = false;
    std::exception_ptr failure;
    Task<void> task;
    SonioxHandoff transcript;
    std::uint64_t replayEnd = 0;
    bool replaySent = false;
    bool firstResponse = false;
    Instant lastPublicationLog;
    std::optional<std::string> lastWaitReason;
    Instant lastWaitLog;
};

// What a session needs from outside; tests replace the key source, the transport, the clocks and
// the executor.
struct SonioxSessionEnvironment {
    SonioxConfiguration configuration;
    bool realtime = true;
    std::function<void(const std::string&)> diagnostic;
    SonioxKeyProvider key;
    SonioxConnect connect;
    ClockRef continuous; // sleeps, ages and silence
    ClockRef wall;       // key expiry
    ExecutorRef executor; // the session's serial executor; a new strand when null
};

// The cloud recogniser session: streams the pushed audio to the service over one WebSocket at a
// time, turns the replies into events, reconnects with a replay of unconfirmed audio, and rotates
// to a fresh stream before its key expires. A serialised component: every operation and activity
// runs on its executor and interleaves only where one waits.
class SonioxSession final : public ASRSession, public std::enable_shared_from_this<SonioxSession> {
public:
    static std::shared_ptr<SonioxSession> make(SonioxSessionEnvironment environment, std::uint64_t origin,
                                               const std::string& locale);

    const Mailbox<ASREvent>& events() const noexcept override { return events_; }
    Async<void> prepare() override;
    Async<void> push(std::vector<float> samples) override;
    Async<void> finish(bool drain) override;

    // For tests and diagnostics, read on the session's executor.
    std::uint64_t bufferStart() const noexcept { return bufferStart_; }
    std::uint64_t bufferEnd() const noexcept { return bufferStart_ + audio_.size(); }
    const SonioxResults& results() const noexcept { return results_; }
    std::shared_ptr<SonioxStream> activeStream() const noexcept { return active_; }
    std::shared_ptr<SonioxStream> warmingStream() const noexcept { return warming_; }
    bool liveJumpRequested() const noexcept { return liveJumpRequested_; }
    const ExecutorRef& executor() const noexcept { return executor_; }

    static constexpr std::int64_t bufferLimit = 480000;
    static constexpr std::int64_t liveTail = 32000;
    static constexpr std::int64_t sendWindow = 80000;
    static constexpr std::int64_t liveJumpLag = 240000;

private:
    SonioxSession(SonioxSessionEnvironment environment, std::uint64_t origin, const std::string& locale);

    // Intake and buffer (SonioxSession.cpp).
    void pushNow(std::vector<float> samples);
    void trimLiveBuffer();
    void requestLiveJump();
    void trimAudio();
    std::shared_ptr<SonioxStream> stream(const std::string& id) const;
    Async<void> runTask();
    Async<void> waitReady();
    Async<void> runStream(std::string id);
    Async<void> close(std::shared_ptr<SonioxStream> stream);
    Async<void> closeStreams();
    void log(const std::string& line) const;
    Instant now() const { return continuous_->now(); }
    std::uint64_t lagOf(std::uint64_t position) const;

    // Stream activities (SonioxStreaming.cpp).
    std::shared_ptr<SonioxStream> makeStream(std::shared_ptr<SonioxSocket> socket, std::uint64_t origin,
                                             std::uint64_t replayEnd, const SonioxCredential& credential);
    Async<void> runStreamGroup(std::string id);
    Async<void> runSender(std::string id);
    Async<void> runWatchdog(std::string id);
    Async<void> runReceiver(std::string id);
    void handleResponse(SonioxStream& stream, std::string bytes);

    // Run loop, rotation and hand-off (SonioxRunLoop.cpp).
    Async<void> run();
    Async<void> openStream(SonioxCredential credential);
    void startRenewalIfDue();
    Async<void> renew(std::string activeId);
    enum class HandoffStep { handedOff, discarded, waiting };
    Async<HandoffStep> handOffStep();
    Async<bool> handOff(std::shared_ptr<SonioxStream> warm, std::shared_ptr<SonioxStream> active);
    bool waitFor(SonioxStream& warm, const SonioxStream& active, const std::string& reason);
    SonioxBacklogWatch freshWatch() const { return SonioxBacklogWatch{now(), realtime_, {}, {}}; }

    Mailbox<ASREvent> events_{128};
    SonioxConfiguration configuration_;
    bool realtime_;
    std::function<void(const std::string&)> diagnostic_;
    SonioxKeyProvider key_;
    SonioxConnect connect_;
    ClockRef continuous_;
    ClockRef wall_;
    ExecutorRef executor_;
    SonioxBacklogWatch backlogWatch_;
    Task<void> task_;
    Task<void> preparation_;
    Mailbox<bool> readiness_{1};
    bool readyPublished_ = false;
    bool liveJumpRequested_ = false;
    Task<void> renewalTask_;
    std::shared_ptr<SonioxStream> active_;
    std::shared_ptr<SonioxStream> warming_;
    std::vector<float> audio_;
    std::uint64_t bufferStart_;
    SonioxResults results_;
    bool stopping_ = false;
    bool cancelled_ = false;
    std::int64_t renewalAttempts_ = 0;
    Instant nextRenewal_{Duration::min()};
};

// The environment of sessions that talk to the configured service: temporary keys from its key
// endpoint, WebSockets to its stream endpoint, the system's clocks. Throws like
// SonioxEndpoints::validate().
SonioxSessionEnvironment sonioxServiceEnvironment(const SonioxEndpoints& endpoints, SonioxConfiguration configuration,
                                                  bool realtime, std::function<void(const std::string&)> diagnostic);

// The recogniser factory of the "soniox" backend. Every session gets a new strand (over
// `environment.executor` when one is given).
class SonioxFactory final : public ASRFactory {
public:
    explicit SonioxFactory(SonioxSessionEnvironment environment);
    std::shared_ptr<ASRSession> make(const ASRSpec& spec) override;

private:
    SonioxSessionEnvironment environment_;
};

// A new random UUID in upper-case text.
std::string makeStreamID();

} // namespace TavikServices
