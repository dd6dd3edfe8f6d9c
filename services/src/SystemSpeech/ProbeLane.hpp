#pragma once

// Probe lanes (BilingualVerifier::recognize): one short stretch of retained audio recognised in one locale by a fresh
// recogniser session, summed up as a VerificationLane (what was heard, how sure, how much of the
// audio the text covers). Used by the language selector for each candidate and by the bilingual
// verifier for each of its two locales.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "Async/Async.hpp"
#include "Contracts/SessionContracts.hpp"
#include "Records/RecordCoding.hpp"
#include "SystemSpeech/TranscriberEvents.hpp"

namespace TavikServices {

// One locale's evidence about a probe.
struct VerificationLane {
    enum class Status { completed, empty, unfinished, error, timeout };

    std::string locale;
    Status status = Status::empty;
    std::string text;
    std::optional<double> confidenceMean;
    std::int64_t confidenceCount = 0;
    double coverage = 0;
    double seconds = 0;
    std::optional<std::string> error;

    friend bool operator==(const VerificationLane&, const VerificationLane&) = default;
};

// "completed", "empty", "unfinished", "error" or "timeout".
std::string_view rawValue(VerificationLane::Status status) noexcept;

void writeJson(JsonWriter& writer, const VerificationLane& lane);
void readJson(const JSON& json, VerificationLane& lane);

// Makes the recogniser session of one probe; safe to call from any thread; may throw.
using ProbeSessionMaker = std::function<std::shared_ptr<ASRSession>(const ASRSpec&, SystemSpeechObserver)>;

// Where probe work runs and which clocks it reads.
struct ProbeEnvironment {
    ExecutorRef executor;                 // the shared pool when null
    tavik::platform::ClockRef deadlines = tavik::platform::Clock::continuous();
    tavik::platform::ClockRef uptime = tavik::platform::Clock::uptime();
};

// The events of one probe session, as far as they count for its lane.
struct VerificationResults {
    struct Result {
        ASREvent event;
        bool finalized = false;
    };

    std::map<std::uint64_t, Result> results; // the latest accepted result per segment
    std::uint64_t sequence = 0;
    std::uint64_t finalizedThrough = 0;
    std::int64_t count = 0;
    SampleRange range;

    // Takes one event. Throws "verification_results" past 256 result events or for positions
    // outside the probe.
    void record(const ASREvent& event);
};

// Chunks of at most this many samples go to the probe session.
inline constexpr std::size_t probeChunkSamples = 1600;

// The lane measured from collected results.
VerificationLane measureLane(const std::string& locale, const VerificationResults& results, double seconds);

} // namespace TavikServices
