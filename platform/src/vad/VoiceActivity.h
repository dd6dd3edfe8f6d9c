#pragma once

// The voice-activity network: for each 512-sample chunk of 16 kHz mono audio, the probability that
// someone speaks. The network is recurrent: every chunk is evaluated with the 64 samples before it
// and two state vectors carried over from the previous chunk of the same stream.

#include <array>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>

namespace tavik::platform {

// What one stream carries from chunk to chunk; all zeros for a new stream.
struct VoiceActivityState {
    std::array<float, 64> context{};
    std::array<float, 128> h{};
    std::array<float, 128> c{};
    friend bool operator==(const VoiceActivityState&, const VoiceActivityState&) = default;
};

class VoiceActivityModel {
public:
    static constexpr std::size_t chunk = 512;

    virtual ~VoiceActivityModel() = default;
    // The speech probability of `samples` (512 of them); `state` becomes the state after the chunk.
    // Throws on an evaluation failure, leaving `state` unchanged.
    virtual float evaluate(std::span<const float, chunk> samples, VoiceActivityState& state) = 0;
};

// Loads a network from a model file; throws when it cannot.
using VoiceActivityLoader = std::function<std::unique_ptr<VoiceActivityModel>(const std::filesystem::path&)>;

// A deterministic stand-in: the probability follows the chunk's loudness, smoothed through the
// carried state, so streams that saw different audio answer differently. `failAfter` chunks make
// it throw.
class FakeVoiceActivityModel final : public VoiceActivityModel {
public:
    float evaluate(std::span<const float, chunk> samples, VoiceActivityState& state) override;
    int evaluations = 0;
    int failAfter = -1;
};

} // namespace tavik::platform
