/*
 * Derives a repeatable speech probability from a chunk's loudness and the value carried in the
 * stream's state.
 */
#include <cmath>
#include <stdexcept>

#include "vad/VoiceActivity.h"

namespace tavik::platform {

float FakeVoiceActivityModel::evaluate(std::span<const float, chunk> samples, VoiceActivityState& state) {
    // Thrown before anything changes, so the state survives and later calls fail too.
    if (failAfter >= 0 && evaluations >= failAfter) throw std::runtime_error("voice activity evaluation failed");
    ++evaluations;
    double energy = 0;
    for (float s : samples) energy += static_cast<double>(s) * s;
    // Root mean square times ten, capped at 1: constant samples of 0.05 give 0.5, so a new stream
    // answers 0.25, then 0.375.
    const double loudness = std::min(1.0, std::sqrt(energy / chunk) * 10.0);
    // Half of the new loudness, half of what the stream heard before.
    const float probability = static_cast<float>(0.5 * loudness + 0.5 * state.h[0]);
    VoiceActivityState next = state;
    next.h[0] = probability;
    next.c[0] += 1;
    for (std::size_t i = 0; i < next.context.size(); ++i) next.context[i] = samples[chunk - next.context.size() + i];
    state = next;
    return probability;
}

} // namespace tavik::platform
