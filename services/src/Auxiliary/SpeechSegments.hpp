#pragma once

// Speech decisions from the voice detector's probabilities (one per 512-sample chunk at 16 kHz).
//
// `SpeechSegments` decides with hysteresis where speech starts (four chunks at 0.55 or above, placed
// 96 ms early) and ends (a quiet run starting below 0.35 that lasts 600 ms), and reports each decision
// and a progress mark as speech-segment events. `SpeechHistory` remembers the voiced chunks of the
// last 3 s. Both are plain values: no waiting, no time, no failure.

#include <cstdint>
#include <optional>
#include <vector>

#include "Contracts/SessionContracts.hpp"

namespace TavikServices {

class SpeechSegments {
public:
    static constexpr std::uint64_t chunk = 512;
    static constexpr float onsetThreshold = 0.55f;
    static constexpr float endThreshold = 0.35f;
    static constexpr std::uint64_t onsetRun = 2048;
    static constexpr std::uint64_t endRun = 9600;
    static constexpr std::uint64_t preRoll = 1536;

    // The events of this call, in order; the last one is always the progress mark.
    std::vector<AuxiliaryEvent::SpeechSegment> update(const std::vector<float>& probabilities, std::uint64_t start);

    bool active() const noexcept { return active_; }
    std::uint64_t sequence() const noexcept { return sequence_; }

private:
    bool active_ = false;
    std::optional<std::uint64_t> rising_;
    std::optional<std::uint64_t> quiet_;
    std::uint64_t sequence_ = 0;
};

class SpeechHistory {
public:
    static constexpr float voicedThreshold = 0.5f;
    static constexpr std::uint64_t span = 48'000;

    // The end of the last voiced chunk of this call, or nothing.
    std::optional<std::uint64_t> update(const std::vector<float>& probabilities, std::uint64_t start);
    // Voiced samples inside [from, to).
    std::uint64_t voicedSamples(std::uint64_t from, std::uint64_t to) const noexcept;

    const std::vector<SampleRange>& voiced() const noexcept { return voiced_; }

private:
    std::vector<SampleRange> voiced_;
};

} // namespace TavikServices
