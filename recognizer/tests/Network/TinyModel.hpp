#pragma once

#include "test_support/TemporaryFolder.hpp"

// A tiny recogniser written to a model folder the way checkpoints store it: one conformer block of
// width 16, a language prompt, vocabulary with a language tag, NaN in the configuration (and
// Infinity at a key it does not read), and the
// first pointwise convolution stored 8-bit quantised.

#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include <ATen/ATen.h>

#include "NemotronASRModel.hpp"
#include "Network/NemotronASRNetwork.hpp"

namespace TavikNemotron::testing {

// Vocabulary: 0 "<unk>", 1 "▁la", 2 "▁NaN", 3 "<en-US>", 4 ".", 5 "▁di"; blank is 6.
inline std::string tinyConfigText(const std::string& extra = "", bool withVocabulary = true, bool quantized = true) {
    std::string text = R"({"preprocessor": {"dither": NaN, "pad_value": 0, "max_duration": Infinity},
 "encoder": {"feat_in": 128, "n_layers": 1, "d_model": 16, "n_heads": 2, "ff_expansion_factor": 2,
             "subsampling_conv_channels": 4, "conv_kernel_size": 9},
 "prompt": {"num_prompts": 4, "prompt_hidden": 8, "prompt_dictionary": {"en-US": 1, "de-DE": 2}},
 "decoder": {"vocab_size": 6, "pred_hidden": 8, "pred_rnn_layers": 1},
 "joint": {"num_classes": 6, "joint_hidden": 8, "activation": "relu", "encoder_hidden": 16, "pred_hidden": 8},
 "default_language": "en-US")";
    if (withVocabulary) text += R"(, "vocabulary": ["<unk>", "▁la", "▁NaN", "<en-US>", ".", "▁di"])";
    if (quantized) text += R"(, "quantization": {"group_size": 8, "bits": 8})";
    return text + extra + "}";
}

inline const char* dtypeName(at::ScalarType type) {
    switch (type) {
    case at::kFloat: return "F32";
    case at::kBFloat16: return "BF16";
    case at::kHalf: return "F16";
    case at::kByte: return "U8";
    default: return "U32";
    }
}

inline void writeSafeTensors(const std::filesystem::path& path, const std::map<std::string, Tensor>& arrays) {
    std::string header = "{";
    std::string data;
    for (const auto& [name, array] : arrays) {
        const Tensor c = array.contiguous();
        std::string shape;
        for (std::int64_t i = 0; i < c.dim(); ++i) shape += (i ? "," : "") + std::to_string(c.size(i));
        const std::size_t begin = data.size();
        data.append(static_cast<const char*>(c.data_ptr()), c.nbytes());
        header += (header.size() > 1 ? "," : "") + std::string("\"") + name + "\":{\"dtype\":\"" + dtypeName(c.scalar_type()) +
                  "\",\"shape\":[" + shape + "],\"data_offsets\":[" + std::to_string(begin) + "," + std::to_string(data.size()) + "]}";
    }
    header += "}";
    std::ofstream out(path, std::ios::binary);
    const std::uint64_t length = header.size();
    out.write(reinterpret_cast<const char*>(&length), 8);
    out << header << data;
}

// The name a checkpoint stores a parameter under.
inline std::string checkpointName(std::string name) {
    auto replace = [&](const std::string& from, const std::string& to) {
        if (const auto at = name.find(from); at != std::string::npos) name.replace(at, from.size(), to);
    };
    replace("pre_encode.conv0.", "pre_encode.conv.0.");
    for (int i = 0; i < 3; ++i) {
        replace("pre_encode.depthwise_layers." + std::to_string(i) + ".", "pre_encode.conv." + std::to_string(2 + 3 * i) + ".");
        replace("pre_encode.pointwise_layers." + std::to_string(i) + ".", "pre_encode.conv." + std::to_string(3 + 3 * i) + ".");
    }
    replace("joint.joint_net.", "joint.joint_net.2.");
    replace(".posBiasU", ".pos_bias_u");
    replace(".posBiasV", ".pos_bias_v");
    replace("prompt_kernel.linear0.", "prompt_kernel.0.");
    replace("prompt_kernel.linear2.", "prompt_kernel.2.");
    return name;
}

inline constexpr const char* quantizedWeight = "encoder.layers.0.conv.pointwise_conv1.weight";

// Random weights under checkpoint names; the quantised convolution's dense values are `dense`.
struct TinyCheckpoint {
    std::map<std::string, Tensor> stored;
    Tensor dense; // [out, in] values the packed convolution stands for
};

inline TinyCheckpoint tinyCheckpoint(std::uint64_t seed = 7) {
    auto model = NemotronASRModel::make(NemotronASRConfig::decode(cleanConfigText(tinyConfigText())));
    const ParameterTable table = model->network().parameters();
    randomizeParameters(table, seed);
    TinyCheckpoint checkpoint;
    for (const auto& [name, slot] : table.slots()) {
        if (name == quantizedWeight) continue;
        checkpoint.stored[checkpointName(name)] = table.stored(name).clone();
    }
    // 8-bit codes in groups of 8 columns: [32, 16] codes packed four to a word, scales and biases [32, 2].
    auto generator = at::detail::createCPUGenerator(seed);
    const Tensor codes = at::randint(0, 256, {32, 16}, generator, at::kLong);
    const Tensor scales = at::rand({32, 2}, generator, at::kFloat) * 0.01;
    const Tensor biases = at::rand({32, 2}, generator, at::kFloat) * 0.1 - 0.05;
    const Tensor words = codes.reshape({32, 4, 4});
    Tensor packed = words.select(2, 0) + words.select(2, 1) * 256 + words.select(2, 2) * 65536 + words.select(2, 3) * 16777216;
    checkpoint.stored[quantizedWeight] = packed.to(at::kInt); // the low 32 bits, as U32
    checkpoint.stored["encoder.layers.0.conv.pointwise_conv1.scales"] = scales;
    checkpoint.stored["encoder.layers.0.conv.pointwise_conv1.biases"] = biases;
    checkpoint.dense = (codes.to(at::kFloat).reshape({32, 2, 8}) * scales.unsqueeze(-1) + biases.unsqueeze(-1)).reshape({32, 16});
    // The activation after the first subsampling convolution: stored by some exports, not a parameter.
    checkpoint.stored["encoder.pre_encode.conv.4.weight"] = at::zeros({1});
    return checkpoint;
}

using tavik::test_support::TemporaryFolder;

inline void writeModelFolder(const std::filesystem::path& folder, const std::map<std::string, Tensor>& stored,
                             const std::string& config = tinyConfigText()) {
    std::ofstream(folder / "config.json") << config;
    // Two weight files, as large checkpoints are sharded.
    std::map<std::string, Tensor> encoder, rest;
    for (const auto& [name, tensor] : stored) (name.rfind("encoder.", 0) == 0 ? encoder : rest)[name] = tensor;
    writeSafeTensors(folder / "model-00001.safetensors", encoder);
    writeSafeTensors(folder / "model-00002.safetensors", rest);
}

// The tiny model with random weights in 32-bit floats.
inline std::shared_ptr<NemotronASRModel> tinyModel(const std::string& extra = "") {
    auto model = NemotronASRModel::make(NemotronASRConfig::decode(cleanConfigText(tinyConfigText(extra))));
    randomizeParameters(model->network().parameters(), 3);
    model->setComputeType(ComputeType::float32);
    return model;
}

// Makes the joint network answer `token` at every step, whatever the frame and the history.
inline void rigJoint(NemotronASRModel& model, std::int64_t token) {
    auto& out = model.network().joint.outputProj;
    out.weight.zero_();
    out.bias.zero_();
    out.bias[token] = 100.0;
}

} // namespace TavikNemotron::testing
