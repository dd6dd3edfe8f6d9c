/*
 * Shortens a batch of feature frames by a power-of-two factor and projects each remaining frame to
 * the model width. One plain convolution is the first halving stage, and each further stage is a
 * depthwise convolution followed by a pointwise one. The constructor, outputFrames and forward's
 * length computation all rely on the same size rule, n / 2 + 1 per stage, so kernel, stride and
 * padding cannot change in one place alone.
 */
#include "Network/Subsampling.hpp"

#include <cmath>
#include <stdexcept>

#include <ATen/ATen.h>

namespace TavikNemotron {
namespace {

std::int64_t stagesOf(std::int64_t factor) {
    // A power of two has a single bit set, so clearing its lowest bit leaves 0: 8 & 7 is 0, but 6
    // & 5 is 4. The first test is needed for 1 and 0, which would pass the second.
    if (factor < 2 || (factor & (factor - 1)) != 0)
        throw std::invalid_argument("subsampling_factor must be a power of two from 2 upward, not " + std::to_string(factor));
    return static_cast<std::int64_t>(std::log2(static_cast<double>(factor)));
}

std::int64_t frequenciesAfter(std::int64_t features, std::int64_t stages) {
    // Padding of 2 + 1 cancels the kernel of 3, which leaves n / 2 + 1: 128 gives 65, 33, then 17.
    for (std::int64_t i = 0; i < stages; ++i) features = std::max<std::int64_t>(1, features / 2 + 1);
    return features;
}

} // namespace

NemotronASRCausalDwStridingSubsampling::NemotronASRCausalDwStridingSubsampling(const NemotronASRConformerConfig& config)
    : subsamplingFactor(config.subsamplingFactor),
      samplingNum(stagesOf(config.subsamplingFactor)),
      convChannels(config.subsamplingConvChannels),
      conv0(1, config.subsamplingConvChannels, 3, 2, 1, true),
      frequencyOut_(frequenciesAfter(config.featIn, samplingNum)) {
    // conv0 is already the first stage, so a factor of 8 adds two pairs and a factor of 2 adds
    // none.
    for (std::int64_t i = 0; i + 1 < samplingNum; ++i) {
        depthwiseLayers.emplace_back(convChannels, convChannels, 3, 2, convChannels, true);
        pointwiseLayers.emplace_back(convChannels, convChannels, 1, 1, 1, true);
    }
    out = Linear(convChannels * frequencyOut_, config.dModel, true);
}

std::int64_t NemotronASRCausalDwStridingSubsampling::outputFrames(std::int64_t frames) const {
    // Three stages take 100 frames to 51, 26 and 14.
    for (std::int64_t i = 0; i < samplingNum; ++i) frames = frames / 2 + 1;
    return frames;
}

NemotronASRCausalDwStridingSubsampling::Output NemotronASRCausalDwStridingSubsampling::forward(const Tensor& x,
                                                                                              const Tensor& lengths) const {
    Tensor outLengths = lengths.to(at::kFloat);
    for (std::int64_t i = 0; i < samplingNum; ++i)
        outLengths = at::floor((outLengths + static_cast<double>(padLeft + padRight - kernelSize)) / stride) + 1;

    // Channels-first [B, 1, T, F] through every stage; padding (F before, F after, T before, T after).
    const std::vector<std::int64_t> padding = {padLeft, padRight, padLeft, padRight};
    Tensor h = conv0.forwardChannelsFirst(x.unsqueeze(1), padding, true);
    for (std::size_t i = 0; i < depthwiseLayers.size(); ++i)
        h = pointwiseLayers[i].forwardChannelsFirst(depthwiseLayers[i].forwardChannelsFirst(h, padding), {}, true);
    // [B, C, T′, F′] -> [B, T′, C·F′], channel-major.
    const std::int64_t batch = h.size(0);
    const std::int64_t frames = h.size(2);
    // Time must move ahead of the channels before the reshape, or a row would mix values of
    // different frames.
    const Tensor flat = h.permute({0, 2, 1, 3}).reshape({batch, frames, -1});
    return {out(flat), outLengths.to(at::kInt)};
}

void NemotronASRCausalDwStridingSubsampling::parameters(ParameterTable& table, const std::string& prefix) {
    conv0.parameters(table, parameterPath(prefix, "conv0"));
    // The table keeps pointers to these layers' tensors, so the vectors must not grow while it is
    // in use.
    for (std::size_t i = 0; i < depthwiseLayers.size(); ++i) {
        depthwiseLayers[i].parameters(table, parameterPath(prefix, "depthwise_layers." + std::to_string(i)));
        pointwiseLayers[i].parameters(table, parameterPath(prefix, "pointwise_layers." + std::to_string(i)));
    }
    out.parameters(table, parameterPath(prefix, "out"));
}

} // namespace TavikNemotron
