#pragma once

// The recogniser at full size with random weights, for the benchmarks of the stream session and of
// the recognition session built over it: the shipped architecture (24 conformer blocks of width
// 1,024, a two-layer LSTM prediction network, 1,024 tokens and the language prompt), made at
// start-up; nothing is read from disk.

#include <cstdint>
#include <memory>
#include <string>

#include <c10/core/InferenceMode.h>

#include "NemotronASRModel.hpp"
#include "Network/NemotronASRNetwork.hpp"

namespace TavikNemotron::bench {

inline NemotronASRConfig fullSizeConfig() {
    NemotronASRConfig config;
    config.decoder = {640, 2, 1024, true};
    config.joint.jointHidden = 640;
    config.joint.activation = "relu";
    config.joint.encoderHidden = 1024;
    config.joint.predHidden = 640;
    config.joint.numClasses = 1024;
    for (int i = 0; i < 1024; ++i) config.vocabulary.push_back("\xE2\x96\x81w" + std::to_string(i));
    config.hasPromptConditioning = true;
    config.prompt.promptDictionary = {{"en-US", 0}};
    config.defaultLanguage = "en-US";
    config.maxSymbols = 10;
    return config;
}

// Random weights leave the blank no likelier than any of the 1,024 tokens, so every frame would
// emit the most symbols allowed (ten), some 125 tokens a second, and decoding would dominate. Speech
// gives a few tokens a second and blank on most frames: the blank score is raised by a constant
// (the benchmarks' tokens_per_s counter shows the rate it gives).
inline constexpr double blankBias = 1.9;

// A model of `precision` with random weights (seed 1) and the blank favoured.
inline std::shared_ptr<NemotronASRModel> fullSizeModel(const NemotronASRPrecision& precision) {
    auto model = NemotronASRModel::make(fullSizeConfig(), precision);
    c10::InferenceMode inference;
    randomizeParameters(model->network().parameters(), 1);
    model->network().joint.outputProj.bias[model->blankTokenID()] = blankBias;
    if (precision.compute != ComputeType::float32) model->setComputeType(precision.compute);
    return model;
}

} // namespace TavikNemotron::bench
