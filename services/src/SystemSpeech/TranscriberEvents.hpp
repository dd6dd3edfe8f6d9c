#pragma once

// Turns one transcriber result into the session's whole-result recognition event, mapping the
// recogniser's media times (seconds after the first pushed sample) onto the source's sample timeline.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "Contracts/SessionContracts.hpp"
#include "clock/Clock.h"
#include "speech/SpeechRecognition.h"

namespace TavikServices {

// What the session's observer is told about each result.
struct SystemSpeechObservation {
    struct Run {
        std::string text;
        std::optional<SampleRange> range;
        std::optional<double> confidence;
        std::string attributes;
    };
    std::string text;
    SampleRange range;
    bool isFinal = false;
    double observedAt = 0; // seconds of system uptime
    std::vector<Run> runs;
};

using SystemSpeechObserver = std::function<void(const SystemSpeechObservation&)>;

// Where a session's audio lies: `origin` is the timeline position of its first pushed sample,
// `inputSamples` how many samples it has been given.
struct SessionTimeline {
    std::uint64_t origin = 0;
    std::uint64_t inputSamples = 0;
};

// The position of a media time, or none when it is not finite, negative, beyond the pushed audio
// or past the end of the 64-bit timeline.
std::optional<std::uint64_t> sampleIndex(double seconds, SessionTimeline timeline);
// lower + the time in samples, capped at `upper`. Throws "speech_timestamp" for an unusable time.
std::uint64_t clampedSampleIndex(double seconds, std::uint64_t lower, std::uint64_t upper);

// The whole-result event of `result` (language none, finalisation none). Calls `observe`, when
// given, before it returns. Throws "audio_clock" or "speech_timestamp".
ASREvent transcriberEvent(const tavik::platform::speech::TranscriptResult& result, std::uint64_t segment,
                          std::uint64_t sequence, SessionTimeline timeline, const SystemSpeechObserver& observe,
                          const tavik::platform::ClockRef& uptime);

} // namespace TavikServices
