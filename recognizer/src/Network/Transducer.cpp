/*
 * Runs the two halves of a transducer that score tokens. The prediction side turns token ids, or
 * one zero step when there are none, into embeddings and passes them through stacked LSTM layers.
 * The joint side projects encoder frames and prediction steps to a common width, adds each pair
 * and maps the result to class scores. LSTM state returned by one call has the shape the next call
 * accepts, so a caller carries it forward unchanged.
 */
#include "Network/Transducer.hpp"

#include "NemotronASRConfig.hpp"

#include <ATen/ATen.h>

namespace TavikNemotron {
namespace {

// Layer l's start from a stacked state part, when that part has one entry per layer.
std::vector<std::optional<Tensor>> perLayer(const std::optional<Tensor>& part, std::int64_t layers) {
    std::vector<std::optional<Tensor>> out(static_cast<std::size_t>(layers));
    // On a mismatch every entry stays empty, so no layer gets a start from this part; hidden and
    // cell are checked separately.
    if (part && part->dim() >= 1 && part->size(0) == layers)
        for (std::int64_t l = 0; l < layers; ++l) out[static_cast<std::size_t>(l)] = part->select(0, l);
    return out;
}

} // namespace

NemoStackedLSTM::NemoStackedLSTM(std::int64_t input, std::int64_t hidden, std::int64_t numLayers) : numLayers(numLayers) {
    // Only the first layer sees the input width: input 4, hidden 8 and two layers give 4 to 8,
    // then 8 to 8.
    for (std::int64_t l = 0; l < numLayers; ++l) layers.emplace_back(l == 0 ? input : hidden, hidden);
}

LSTMOutput NemoStackedLSTM::forward(const Tensor& x, const LSTMState& state) const {
    const auto hidden = perLayer(state.hidden, numLayers);
    const auto cell = perLayer(state.cell, numLayers);
    Tensor sequence = x;
    std::vector<Tensor> lastHidden;
    std::vector<Tensor> lastCell;
    for (std::size_t l = 0; l < layers.size(); ++l) {
        const LSTMLayer::Sequence run = layers[l](sequence, hidden[l], cell[l]);
        // Dimension 1 is time, so this keeps the [B, H] state after the last step; x must hold at
        // least one step.
        lastHidden.push_back(run.hidden.select(1, run.hidden.size(1) - 1));
        lastCell.push_back(run.cell.select(1, run.cell.size(1) - 1));
        sequence = run.hidden;
    }
    // at::stack rejects an empty list, so a stack without layers returns x itself and no state.
    if (layers.empty()) return {sequence, std::nullopt, std::nullopt};
    // Stacking L tensors of [B, H] gives [L, B, H], which perLayer splits again on the next call.
    return {sequence, at::stack(lastHidden), at::stack(lastCell)};
}

void NemoStackedLSTM::parameters(ParameterTable& table, const std::string& prefix) {
    for (std::size_t l = 0; l < layers.size(); ++l) layers[l].parameters(table, parameterPath(prefix, "lstm." + std::to_string(l)));
}

NemoRNNTPrediction::NemoRNNTPrediction(const NemoPredictConfig& config)
    : embed(config.blankAsPad ? config.vocabSize + 1 : config.vocabSize, config.prednet.predHidden),
      decRnn(config.prednet.predHidden, config.prednet.rnnHiddenSize.value_or(config.prednet.predHidden),
             config.prednet.predRnnLayers) {}

void NemoRNNTPrediction::parameters(ParameterTable& table, const std::string& prefix) {
    embed.parameters(table, parameterPath(prefix, "embed"));
    decRnn.parameters(table, parameterPath(prefix, "dec_rnn"));
}

// predHidden must equal the embedding width, because the zero step enters the same LSTM as
// embedded tokens.
NemoPredictNetwork::NemoPredictNetwork(std::int64_t predHidden, NemoRNNTPrediction prediction)
    : predHidden(predHidden), prediction(std::move(prediction)) {}

LSTMOutput NemoPredictNetwork::forward(const std::optional<Tensor>& tokens, const LSTMState& state) const {
    Tensor input;
    if (tokens) {
        input = prediction.embed(*tokens);
    } else {
        // The hidden part is [numLayers, B, H], so dimension 1 is the batch.
        const std::int64_t batch = state.hidden && state.hidden->dim() >= 2 ? state.hidden->size(1) : 1;
        // The blank step's input is zero; it takes the weights' type so a bfloat16 model stays bfloat16.
        input = at::zeros({batch, 1, predHidden}, prediction.embed.weight.options());
    }
    return prediction.decRnn.forward(input, state);
}

void NemoPredictNetwork::parameters(ParameterTable& table, const std::string& prefix) {
    prediction.parameters(table, parameterPath(prefix, "prediction"));
}

NemoJointNetwork::NemoJointNetwork(const NemoJointConfig& config)
    : numClasses(config.numClasses + config.numExtraOutputs + 1),
      pred(config.jointnet.predHidden, config.jointnet.jointHidden, true),
      enc(config.jointnet.encoderHidden, config.jointnet.jointHidden, true),
      outputProj(config.jointnet.jointHidden, config.numClasses + config.numExtraOutputs + 1, true),
      activationName(asciiLowercase(config.jointnet.activation)) {}

Tensor NemoJointNetwork::forward(const Tensor& encoderOutput, const Tensor& predictorOutput) const {
    // [B, T, 1, J] against [B, 1, U, J] broadcasts to [B, T, U, J]: 5 frames and 2 tokens give 10
    // pairs per batch item.
    return scores(enc(encoderOutput).unsqueeze(2), pred(predictorOutput).unsqueeze(1));
}

Tensor NemoJointNetwork::scores(const Tensor& encoderSide, const Tensor& predictionSide) const {
    const Tensor s = encoderSide + predictionSide;
    Tensor activated;
    if (activationName == "relu") activated = at::relu(s);
    else if (activationName == "sigmoid") activated = at::sigmoid(s);
    else activated = at::tanh(s);
    return outputProj(activated);
}

void NemoJointNetwork::parameters(ParameterTable& table, const std::string& prefix) {
    pred.parameters(table, parameterPath(prefix, "pred"));
    enc.parameters(table, parameterPath(prefix, "enc"));
    outputProj.parameters(table, parameterPath(prefix, "joint_net"));
}

} // namespace TavikNemotron
