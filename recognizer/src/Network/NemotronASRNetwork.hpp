#pragma once

// The recogniser's networks behind NemotronASRModel.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "NemoAlignment.hpp"
#include "NemotronASRModel.hpp"
#include "Network/Conformer.hpp"
#include "Network/GreedyDecoding.hpp"
#include "Network/Tensor.hpp"
#include "Network/Transducer.hpp"

namespace TavikNemotron {

at::ScalarType scalarType(ComputeType type);

// Two projections mapping [frames ++ one-hot prompt] back to the model width.
struct NemotronASRPromptKernel {
    NemotronASRPromptKernel(std::int64_t dModel, std::int64_t numPrompts, std::int64_t promptHidden);
    void parameters(ParameterTable& table, const std::string& prefix);

    Linear linear0;
    Linear linear2;
};

struct NemotronASRModel::Network {
    explicit Network(const NemotronASRConfig& config);

    // Every parameter under its dotted name from the model's root.
    ParameterTable parameters();
    // x [B, T, dModel] -> linear2(relu(linear0(x ++ onehot(prompt)))); x itself without a prompt kernel.
    Tensor applyPrompt(const Tensor& x, std::int64_t promptIndex, std::int64_t numPrompts) const;

    NemotronASRConformer encoder;
    std::optional<NemotronASRPromptKernel> promptKernel;
    NemoPredictNetwork decoder;
    NemoJointNetwork joint;
};

// (subsampling × hop) / sampleRate seconds.
double encoderFrameSeconds(const NemotronASRConfig& config);

// The samples of an audio array as 32-bit floats: an array of two or more dimensions is averaged
// over its last axis (channels to mono) first.
std::vector<float> monoSamples(const Tensor& audio);

} // namespace TavikNemotron
