/*
 * Turns detector probabilities into segment events and a short record of voiced chunks. Both
 * update methods derive positions from the start they are given, so calls must follow each other
 * without gaps. Runs that are still open are carried over to the next call.
 */
#include "Auxiliary/SpeechSegments.hpp"

#include <algorithm>

namespace TavikServices {
namespace {

std::uint64_t lessPreRoll(std::uint64_t position) {
    return position < SpeechSegments::preRoll ? 0 : position - SpeechSegments::preRoll;
}

} // namespace

std::vector<AuxiliaryEvent::SpeechSegment> SpeechSegments::update(const std::vector<float>& probabilities,
                                                                   std::uint64_t start) {
    std::vector<AuxiliaryEvent::SpeechSegment> events;
    for (std::size_t i = 0; i < probabilities.size(); ++i) {
        const float p = probabilities[i];
        const std::uint64_t n = start + chunk * i;
        const std::uint64_t d = n + chunk;
        if (!active_) {
            if (p >= onsetThreshold) {
                if (!rising_) rising_ = n;
                // A rise at 5,120 is confirmed by its fourth chunk, at 7,168, and reported as
                // starting at 3,584. A single chunk below the threshold starts the count afresh.
                if (d - *rising_ >= onsetRun) {
                    active_ = true;
                    ++sequence_;
                    const std::uint64_t onset = lessPreRoll(*rising_);
                    events.push_back({sequence_, onset, std::nullopt, d, onset});
                    rising_.reset();
                    quiet_.reset();
                }
            } else {
                rising_.reset();
            }
        } else if (p < endThreshold) {
            if (!quiet_) quiet_ = n;
            // Whole chunks round the 9,600 up to 9,728: quiet from 20,480 is confirmed at 30,208,
            // but 20,480 is reported as the end.
            if (d - *quiet_ >= endRun) {
                active_ = false;
                ++sequence_;
                events.push_back({sequence_, std::nullopt, *quiet_, d, d});
                quiet_.reset();
            }
        } else if (p >= onsetThreshold) {
            quiet_.reset();
        }
    }
    const std::uint64_t through = start + chunk * probabilities.size();
    // The last value is the earliest position at which a future onset could still be placed,
    // pre-roll included.
    events.push_back({sequence_, std::nullopt, std::nullopt, through, lessPreRoll(rising_.value_or(through))});
    return events;
}

std::optional<std::uint64_t> SpeechHistory::update(const std::vector<float>& probabilities, std::uint64_t start) {
    std::optional<std::uint64_t> lastVoicedEnd;
    for (std::size_t i = 0; i < probabilities.size(); ++i) {
        if (probabilities[i] < voicedThreshold) continue;
        const std::uint64_t n = start + SpeechSegments::chunk * i;
        voiced_.push_back({n, n + SpeechSegments::chunk});
        lastVoicedEnd = n + SpeechSegments::chunk;
    }
    const std::uint64_t end = start + SpeechSegments::chunk * probabilities.size();
    const std::uint64_t cutoff = end > span ? end - span : 0;
    // A range that straddles the cutoff stays whole, as voicedSamples clips it to the window asked
    // for.
    std::erase_if(voiced_, [cutoff](const SampleRange& r) { return r.end <= cutoff; });
    return lastVoicedEnd;
}

std::uint64_t SpeechHistory::voicedSamples(std::uint64_t from, std::uint64_t to) const noexcept {
    std::uint64_t total = 0;
    for (const auto& r : voiced_) {
        const std::uint64_t lo = std::max(r.start, from);
        const std::uint64_t hi = std::min(r.end, to);
        if (hi > lo) total += hi - lo;
    }
    return total;
}

} // namespace TavikServices
