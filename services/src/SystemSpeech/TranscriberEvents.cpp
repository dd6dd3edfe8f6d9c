/*
 * Converts one recogniser result into a recognition event whose ranges are sample positions on the
 * source's timeline. transcriberEvent places the whole result first, derives timed words from
 * merged runs, then informs the observer, and last gathers confidences from the unmerged runs.
 * Nothing is kept between calls, so the caller passes the timeline and the segment and sequence
 * numbers each time. An unusable or reversed time for the whole result throws, whereas a word
 * lying outside the result only costs the event its words.
 */
#include "SystemSpeech/TranscriberEvents.hpp"

#include <cmath>
#include <limits>

#include "Foundation/ServiceError.hpp"

namespace TavikServices {
namespace {

using tavik::platform::speech::MediaTimeRange;
using tavik::platform::speech::TranscriptResult;
using tavik::platform::speech::TranscriptRun;

constexpr double sampleRate = 16000;
constexpr std::uint64_t timelineEnd = std::numeric_limits<std::uint64_t>::max();

ServiceError invalidTimestamp() { return ServiceError("speech_timestamp", "PocketSphinx returned an invalid timestamp"); }

std::uint64_t rounded(double samples) { return static_cast<std::uint64_t>(std::round(samples)); }

// A confidence that is not finite counts as absent, so a NaN cannot spoil the mean taken later.
std::optional<double> usable(std::optional<double> confidence) {
    if (confidence && std::isfinite(*confidence)) return confidence;
    return std::nullopt;
}

// Stretches of the text over which the time range stays the same (absence included).
std::vector<TranscriptRun> timeSlices(const std::vector<TranscriptRun>& runs) {
    std::vector<TranscriptRun> slices;
    for (const auto& run : runs) {
        // Only the previous slice is compared, so equal ranges that are not neighbours stay apart.
        // Neighbouring runs without a time merge too, since two empty optionals compare equal.
        if (!slices.empty() && slices.back().timeRange == run.timeRange) {
            slices.back().text += run.text;
            continue;
        }
        // Merged runs may differ in confidence, so none is kept here; confidences are read from
        // the original runs.
        slices.push_back(TranscriptRun{run.text, run.timeRange, std::nullopt});
    }
    return slices;
}

} // namespace

std::optional<std::uint64_t> sampleIndex(double seconds, SessionTimeline timeline) {
    double x = seconds * sampleRate;
    // With origin 16000 and 32000 input samples, 1.5 s is 24000 samples and gives 40000, while 3 s
    // is 48000 samples and gives none.
    if (!std::isfinite(x) || x < 0 || x > static_cast<double>(timeline.inputSamples) ||
        !(x < static_cast<double>(timelineEnd - timeline.origin)))
        return std::nullopt;
    return timeline.origin + rounded(x);
}

std::uint64_t clampedSampleIndex(double seconds, std::uint64_t lower, std::uint64_t upper) {
    double x = seconds * sampleRate;
    if (!std::isfinite(x) || x < 0 || x >= static_cast<double>(timelineEnd - lower)) throw invalidTimestamp();
    std::uint64_t position = lower + rounded(x);
    // With lower 16000 and upper 48000, 3 s would land on 64000 and is cut to 48000.
    return position < upper ? position : upper;
}

ASREvent transcriberEvent(const TranscriptResult& result, std::uint64_t segment, std::uint64_t sequence,
                          SessionTimeline timeline, const SystemSpeechObserver& observe,
                          const tavik::platform::ClockRef& uptime) {
    std::uint64_t lower = timeline.origin;
    // Tested by subtraction before the addition below, which would otherwise wrap round silently.
    if (timeline.inputSamples > timelineEnd - lower) throw ServiceError("audio_clock", "Audio sample clock overflow");
    std::uint64_t upper = lower + timeline.inputSamples;
    std::uint64_t start = clampedSampleIndex(result.range.start, lower, upper);
    std::uint64_t end = clampedSampleIndex(result.range.end(), lower, upper);
    if (end < start) throw ServiceError("speech_timestamp", "PocketSphinx returned a reversed range");
    std::string text = result.text();

    std::vector<TimedText> words;
    auto slices = timeSlices(result.runs);
    bool timed = !slices.empty();
    // One slice without a time makes the whole result untimed, because the words must cover the
    // text without holes.
    for (const auto& slice : slices) timed = timed && slice.timeRange.has_value();
    if (timed) {
        for (const auto& slice : slices) {
            std::uint64_t wordStart = clampedSampleIndex(slice.timeRange->start, lower, upper);
            std::uint64_t wordEnd = clampedSampleIndex(slice.timeRange->end(), lower, upper);
            if (wordStart < start || wordEnd < wordStart || wordEnd > end) {
                // Words are given completely or not at all, so those already gathered are dropped
                // as well.
                words.clear();
                break;
            }
            words.push_back(TimedText{slice.text, SampleRange{wordStart, wordEnd}});
        }
    }

    if (observe) {
        SystemSpeechObservation observation{text, SampleRange{start, end}, result.isFinal, uptime->now().seconds(), {}};
        for (const auto& run : result.runs) {
            std::optional<SampleRange> range;
            if (run.timeRange)
                range = SampleRange{clampedSampleIndex(run.timeRange->start, lower, upper),
                                    clampedSampleIndex(run.timeRange->end(), lower, upper)};
            observation.runs.push_back({run.text, range, usable(run.confidence), describeAttributes(run)});
        }
        observe(observation);
    }

    std::vector<ConfidenceRun> confidenceRuns;
    double sum = 0;
    int present = 0;
    for (const auto& run : result.runs) {
        auto confidence = usable(run.confidence);
        if (confidence) {
            sum += *confidence;
            ++present;
        }
        confidenceRuns.push_back(ConfidenceRun{run.text, confidence});
    }

    ASREvent event(segment, sequence, SampleRange{start, end}, std::move(text), result.isFinal, std::move(words));
    event.confidenceRuns = std::move(confidenceRuns);
    // Unweighted mean over the runs that have a confidence: 0.5, none and 0.9 give 0.7.
    if (present > 0) event.confidence = sum / present;
    return event;
}

} // namespace TavikServices
