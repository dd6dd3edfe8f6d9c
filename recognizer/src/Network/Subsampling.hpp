#pragma once

// The encoder's input stage: stride-2 convolutions over time and frequency, padded two frames into
// the past and one into the future, then a projection to the model width.

#include <cstdint>
#include <string>
#include <vector>

#include "NemotronASRConfig.hpp"
#include "Network/Tensor.hpp"

namespace TavikNemotron {

class NemotronASRCausalDwStridingSubsampling {
public:
    // Throws std::invalid_argument unless subsamplingFactor is a power of two from 2 upward.
    explicit NemotronASRCausalDwStridingSubsampling(const NemotronASRConformerConfig& config);

    struct Output {
        Tensor y;          // [B, T′, dModel]
        Tensor outLengths; // [B] int32
    };

    // x [B, T, featIn] log-mel frames; lengths [B] valid frames per row.
    Output forward(const Tensor& x, const Tensor& lengths) const;

    // Frames out of `frames` in: g(n) = ⌊n/2⌋ + 1 applied once per stage.
    std::int64_t outputFrames(std::int64_t frames) const;
    // Frequency positions left after the stages (17 for 128 bands and three stages).
    std::int64_t frequencyOut() const { return frequencyOut_; }

    // Parameters "conv0", "depthwise_layers.i", "pointwise_layers.i", "out" under `prefix`.
    void parameters(ParameterTable& table, const std::string& prefix);

    const std::int64_t subsamplingFactor;
    const std::int64_t samplingNum;
    const std::int64_t stride = 2;
    const std::int64_t kernelSize = 3;
    const std::int64_t padLeft = 2;
    const std::int64_t padRight = 1;
    const std::int64_t convChannels;

    Conv2d conv0;
    std::vector<Conv2d> depthwiseLayers;
    std::vector<Conv2d> pointwiseLayers;
    Linear out;

private:
    std::int64_t frequencyOut_;
};

} // namespace TavikNemotron
