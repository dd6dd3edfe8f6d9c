#pragma once

// The transducer's prediction network (embedding, stacked LSTM) and joint network. Both are
// stateless: the LSTM state travels in and out of every call and the caller keeps it.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "NemoTransducerConfig.hpp"
#include "Network/Tensor.hpp"

namespace TavikNemotron {

// LSTM state of a stack: each part [numLayers, B, H], each possibly absent.
struct LSTMState {
    std::optional<Tensor> hidden;
    std::optional<Tensor> cell;
};

struct LSTMOutput {
    Tensor output;               // [B, U, H]
    std::optional<Tensor> hidden; // absent when the stack has no layers
    std::optional<Tensor> cell;
};

class NemoStackedLSTM {
public:
    NemoStackedLSTM(std::int64_t input, std::int64_t hidden, std::int64_t numLayers);

    // x [B, U, input]. A state part whose first dimension is not numLayers is ignored (zero start).
    LSTMOutput forward(const Tensor& x, const LSTMState& state) const;
    void parameters(ParameterTable& table, const std::string& prefix); // "lstm.i.Wx", ...

    std::int64_t numLayers;
    bool batchFirst = true;
    std::vector<LSTMLayer> layers;
};

class NemoRNNTPrediction {
public:
    explicit NemoRNNTPrediction(const NemoPredictConfig& config);
    void parameters(ParameterTable& table, const std::string& prefix); // "embed", "dec_rnn"

    Embedding embed; // vocabSize + 1 rows with blankAsPad, else vocabSize
    NemoStackedLSTM decRnn;
};

class NemoPredictNetwork {
public:
    NemoPredictNetwork(std::int64_t predHidden, NemoRNNTPrediction prediction);

    // tokens [B, U] integer ids, or absent for one zero input step (B from the state's hidden part,
    // else 1).
    LSTMOutput forward(const std::optional<Tensor>& tokens, const LSTMState& state = {}) const;
    void parameters(ParameterTable& table, const std::string& prefix); // "prediction.…"

    std::int64_t predHidden;
    NemoRNNTPrediction prediction;
};

class NemoJointNetwork {
public:
    explicit NemoJointNetwork(const NemoJointConfig& config);

    // encoderOutput [B, T, encoderHidden], predictorOutput [B, U, predHidden] -> raw scores
    // [B, T, U, numClasses]. Activation: "relu", "sigmoid", anything else tanh (lower-cased).
    Tensor forward(const Tensor& encoderOutput, const Tensor& predictorOutput) const;
    // The same from both sides already projected (enc(·) and pred(·)), broadcast against each
    // other: greedy decoding projects a chunk's frames once and the prediction once per token.
    Tensor scores(const Tensor& encoderSide, const Tensor& predictionSide) const;
    void parameters(ParameterTable& table, const std::string& prefix); // "pred", "enc", "joint_net"

    std::int64_t numClasses; // output width: classes + extra outputs + blank
    Linear pred;
    Linear enc;
    Linear outputProj;
    std::string activationName;
};

} // namespace TavikNemotron
