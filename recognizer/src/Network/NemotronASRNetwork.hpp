#pragma once

// The recogniser's networks behind NemotronASRModel, and the greedy transducer decoding that the
// stream session and the whole-buffer transcription share.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "NemoAlignment.hpp"
#include "NemotronASRModel.hpp"
#include "Network/Conformer.hpp"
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

// The decoding state a stream carries from block to block.
struct NemotronASRStreamRNNTState {
    std::vector<NemoAlignedToken> results;
    std::int64_t lastToken = 0; // the blank id until the first non-blank token
    std::optional<LSTMState> decoderState;
    std::int64_t globalTime = 0;
};

// Symbols one frame may emit when the configuration sets no bound.
inline constexpr std::int64_t defaultMaxSymbolsPerFrame = 10;

// Greedy decoding of prompted encoder frames [1, T, dModel] into the state.
void decodeGreedy(const NemotronASRModel& model, const Tensor& frames, NemotronASRStreamRNNTState& state,
                  double frameSeconds);

// (subsampling × hop) / sampleRate seconds.
double encoderFrameSeconds(const NemotronASRConfig& config);

// The samples of an audio array as 32-bit floats: an array of two or more dimensions is averaged
// over its last axis (channels to mono) first.
std::vector<float> monoSamples(const Tensor& audio);

} // namespace TavikNemotron
