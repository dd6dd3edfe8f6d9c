/*
 * Walks encoder frames in time order, picking the best-scoring token at each step: a blank moves
 * on to the next frame, any other token is recorded and fed back to the prediction network. All
 * that must survive between chunks is in the state, so chunks have to be passed in order with the
 * same state.
 */
#include "Network/GreedyDecoding.hpp"

#include <algorithm>

#include <ATen/ATen.h>

#include "Network/NemotronASRNetwork.hpp"

namespace TavikNemotron {

void decodeGreedy(const NemotronASRModel& model, const Tensor& frames, NemotronASRStreamRNNTState& state, double frameSeconds) {
    const auto& network = model.network();
    const std::int64_t blank = model.blankTokenID();
    const std::int64_t maxSymbols = std::min(model.maxSymbols().value_or(defaultMaxSymbolsPerFrame), mostSymbolsPerFrame);
    const std::int64_t count = frames.size(1);
    // The frames' side of the joint for the whole chunk; the prediction and its side of the joint
    // change only when a token is emitted, not on the blank frames between.
    const Tensor framesSide = network.joint.enc(frames).unsqueeze(2); // [1, T, 1, H]
    std::optional<LSTMOutput> predicted;
    Tensor predictionSide;
    std::int64_t symbols = 0;
    for (std::int64_t t = 0; t < count;) {
        if (!predicted) {
            std::optional<Tensor> label;
            // With no token emitted yet, the network gets no label instead of the blank's id.
            if (state.lastToken != blank) label = at::full({1, 1}, state.lastToken, at::kInt);
            predicted = network.decoder.forward(label, state.decoderState.value_or(LSTMState{}));
            predictionSide = network.joint.pred(predicted->output.to(frames.scalar_type())).unsqueeze(1);
        }
        const std::int64_t k = network.joint.scores(framesSide.slice(1, t, t + 1), predictionSide).argmax(-1).item<std::int64_t>();
        if (k == blank) {
            symbols = 0;
            ++t;
            continue;
        }
        // With a bound of 2, the first token stays on the frame and the second moves on without
        // waiting for a blank.
        const bool stay = symbols + 1 < maxSymbols;
        symbols = stay ? symbols + 1 : 0;
        state.lastToken = k;
        // The recurrent state is stored only when a token is emitted; blanks leave it alone.
        LSTMState next;
        if (predicted->hidden) next.hidden = predicted->hidden->to(frames.scalar_type());
        if (predicted->cell) next.cell = predicted->cell->to(frames.scalar_type());
        state.decoderState = std::move(next);
        predicted.reset();
        if (!model.isSpecialToken(k))
            state.results.push_back({k, model.tokenText(k), frameSeconds * static_cast<double>(state.globalTime + t), frameSeconds});
        if (!stay) ++t;
    }
    state.globalTime += count;
}

} // namespace TavikNemotron
