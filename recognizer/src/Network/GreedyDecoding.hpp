#pragma once

// Greedy transducer decoding: the loop that walks encoder frames with the prediction and joint
// networks, shared by the stream session and the whole-buffer transcription.

#include <cstdint>
#include <optional>
#include <vector>

#include "NemoAlignment.hpp"
#include "Network/Tensor.hpp"
#include "Network/Transducer.hpp"

namespace TavikNemotron {

class NemotronASRModel;

// The decoding state a stream carries from block to block.
struct NemotronASRStreamRNNTState {
    std::vector<NemoAlignedToken> results;
    std::int64_t lastToken = 0; // the blank id until the first non-blank token
    std::optional<LSTMState> decoderState;
    std::int64_t globalTime = 0;
};

// Symbols one frame may emit when the configuration sets no bound, and at most whatever it sets: a
// frame is 80 ms of speech, and a model that seldom predicts blank would otherwise stay on one
// frame as long as a configured count lets it.
inline constexpr std::int64_t defaultMaxSymbolsPerFrame = 10;
inline constexpr std::int64_t mostSymbolsPerFrame = 100;

// Greedy decoding of prompted encoder frames [1, T, dModel] into the state.
void decodeGreedy(const NemotronASRModel& model, const Tensor& frames, NemotronASRStreamRNNTState& state,
                  double frameSeconds);

} // namespace TavikNemotron
