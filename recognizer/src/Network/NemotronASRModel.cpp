/*
 * Builds the recogniser's networks from a configuration and answers questions about prompts,
 * tokens and chunk lengths. The encoder, an optional prompt kernel, the prediction network and the
 * joint are owned together, and one parameter table over them serves both type conversion and size
 * reporting. A model comes from make, may then be quantised or converted, and hands out stream
 * sessions that share ownership of it. The compute type stored here is what a session later casts
 * its features to.
 */
#include "Network/NemotronASRNetwork.hpp"

#include <algorithm>
#include <cmath>

#include <ATen/ATen.h>

#include "CheckpointNaming.hpp"
#include "NemotronASRStreamSession.hpp"

namespace TavikNemotron {
namespace {

NemoPredictConfig predictConfig(const NemotronASRConfig& config) {
    NemoPredictConfig out;
    out.blankAsPad = config.decoder.blankAsPad;
    out.vocabSize = config.decoder.vocabSize;
    out.prednet.predHidden = config.decoder.predHidden;
    out.prednet.predRnnLayers = config.decoder.predRnnLayers;
    return out;
}

NemoJointConfig jointConfig(const NemotronASRConfig& config) {
    NemoJointConfig out;
    out.numClasses = config.joint.numClasses;
    out.vocabulary = config.vocabulary;
    // Filled by position, so the order must follow the member order of the jointnet struct.
    out.jointnet = {config.joint.jointHidden, config.joint.activation, config.joint.encoderHidden, config.joint.predHidden};
    return out;
}

} // namespace

at::ScalarType scalarType(ComputeType type) {
    switch (type) {
    case ComputeType::float32: return at::kFloat;
    case ComputeType::bfloat16: return at::kBFloat16;
    case ComputeType::float16: return at::kHalf;
    }
    // Reached when the value matches none of the cases above, so an unlisted type is treated as
    // 32-bit float.
    return at::kFloat;
}

double encoderFrameSeconds(const NemotronASRConfig& config) {
    return static_cast<double>(config.encoder.subsamplingFactor * config.preprocessor.hopLength()) /
           static_cast<double>(config.preprocessor.sampleRate);
}

// Converts a chunk length in milliseconds to encoder frames, rounding to the nearest and never
// going below one. With factor 8, hop 160 and rate 16000 a frame lasts 80 ms, so 560 ms gives 7
// frames, 120 ms gives 2 (1.5 rounded up) and 20 ms gives 1.
std::int64_t chunkFramesFor(const NemotronASRPreprocessConfig& preprocess, std::int64_t subsamplingFactor, std::int64_t chunkMs) {
    const std::int64_t frameMs = subsamplingFactor * preprocess.hopLength() * 1000 / preprocess.sampleRate;
    // A frame shorter than a millisecond truncates to 0, which would otherwise be the divisor
    // below.
    if (frameMs <= 0) return 1;
    return std::max<std::int64_t>(1, std::llround(static_cast<double>(chunkMs) / static_cast<double>(frameMs)));
}

NemotronASRPromptKernel::NemotronASRPromptKernel(std::int64_t dModel, std::int64_t numPrompts, std::int64_t promptHidden)
    : linear0(dModel + numPrompts, promptHidden, true), linear2(promptHidden, dModel, true) {}

void NemotronASRPromptKernel::parameters(ParameterTable& table, const std::string& prefix) {
    linear0.parameters(table, parameterPath(prefix, "linear0"));
    linear2.parameters(table, parameterPath(prefix, "linear2"));
}

NemotronASRModel::Network::Network(const NemotronASRConfig& config)
    : encoder(config.encoder), decoder(config.decoder.predHidden, NemoRNNTPrediction(predictConfig(config))),
      joint(jointConfig(config)) {
    // Without prompt conditioning the optional stays empty, and applyPrompt and parameters both
    // test it.
    if (config.hasPromptConditioning)
        promptKernel.emplace(config.encoder.dModel, config.prompt.numPrompts, config.prompt.promptHidden);
}

ParameterTable NemotronASRModel::Network::parameters() {
    ParameterTable table;
    encoder.parameters(table, "encoder");
    if (promptKernel) promptKernel->parameters(table, "prompt_kernel");
    decoder.parameters(table, "decoder");
    joint.parameters(table, "joint");
    return table;
}

Tensor NemotronASRModel::Network::applyPrompt(const Tensor& x, std::int64_t promptIndex, std::int64_t numPrompts) const {
    if (!promptKernel) return x;
    // The [B, T, 1] ids compared with the [1, 1, numPrompts] range broadcast to one row per frame:
    // index 2 of 4 prompts gives 0, 0, 1, 0. An index outside the range gives a row of zeros.
    // numPrompts must equal the count the kernel was built with, or the joined width no longer
    // fits linear0.
    const Tensor ids = at::full({x.size(0), x.size(1), 1}, promptIndex, at::kInt);
    const Tensor range = at::arange(numPrompts, at::kInt).reshape({1, 1, numPrompts});
    const Tensor oneHot = ids.eq(range).to(x.scalar_type());
    const Tensor y = at::cat({x, oneHot}, -1);
    return promptKernel->linear2(at::relu(promptKernel->linear0(y)));
}

NemotronASRModel::NemotronASRModel(const NemotronASRConfig& config)
    : config_(config), vocabulary_(config.vocabulary),
      promptDictionary_(config.hasPromptConditioning ? config.prompt.promptDictionary : std::map<std::string, std::int64_t>{}),
      numPrompts_(config.hasPromptConditioning ? config.prompt.numPrompts : 0), network_(std::make_unique<Network>(config)) {
    // Runs after the member initialisers, so the network has already been built when an empty
    // vocabulary is rejected.
    if (vocabulary_.empty()) throw NemotronASRModelError("The model has no vocabulary");
}

// Defaulted here because Network is a complete type in this file, which destroying it through its
// owning pointer requires.
NemotronASRModel::~NemotronASRModel() = default;

std::shared_ptr<NemotronASRModel> NemotronASRModel::make(const NemotronASRConfig& config, const NemotronASRPrecision& precision) {
    // The model must be held by a shared_ptr, since makeStreamSession calls shared_from_this.
    auto model = std::shared_ptr<NemotronASRModel>(new NemotronASRModel(config));
    model->computeType_ = ComputeType::float32;
    if (precision.encoder == EncoderWeights::int8) model->network().encoder.useInt8Projections(precision.engine, false);
    if (precision.predictor == PredictorWeights::bfloat16)
        for (LSTMLayer& layer : model->network().decoder.prediction.decRnn.layers) layer.compact = true;
    return model;
}

// Passes true as the second argument where make passes false, so the two calls are not
// interchangeable.
void NemotronASRModel::quantizeEncoder(Int8Engine engine) { network_->encoder.useInt8Projections(engine, true); }

// Records the type and converts the weights together: sessions cast their features to
// computeType_, so changing one without the other would mix types in the encoder.
void NemotronASRModel::setComputeType(ComputeType type) {
    computeType_ = type;
    convertParameters(network_->parameters(), scalarType(type));
}

// Tries the requested language, then the configured default, then index 0, so an unknown language
// raises no error. Without prompt conditioning the dictionary is empty and the result is 0, which
// applyPrompt ignores.
std::int64_t NemotronASRModel::promptIndex(const std::optional<std::string>& language) const {
    const std::string& wanted = language ? *language : config_.defaultLanguage;
    if (const auto it = promptDictionary_.find(wanted); it != promptDictionary_.end()) return it->second;
    if (const auto it = promptDictionary_.find(config_.defaultLanguage); it != promptDictionary_.end()) return it->second;
    return 0;
}

bool NemotronASRModel::isSpecialToken(std::int64_t id) const {
    return id >= 0 && id < static_cast<std::int64_t>(vocabulary_.size()) && isSpecialPiece(vocabulary_[static_cast<std::size_t>(id)]);
}

// Ids outside the vocabulary and special pieces both yield an empty string.
std::string NemotronASRModel::tokenText(std::int64_t id) const {
    if (id < 0 || id >= static_cast<std::int64_t>(vocabulary_.size())) return {};
    const std::string& piece = vocabulary_[static_cast<std::size_t>(id)];
    return isSpecialPiece(piece) ? std::string() : pieceText(piece);
}

std::uint64_t NemotronASRModel::parameterBytes() const { return network_->parameters().residentBytes(); }

std::unique_ptr<NemotronASRStreamSession> NemotronASRModel::makeStreamSession(const std::optional<std::string>& language,
                                                                              std::optional<std::int64_t> chunkMs) {
    // Normalising over an utterance needs statistics of the whole recording, which a stream does
    // not have yet. The comparison ignores ASCII case.
    const std::string normalize = asciiLowercase(config_.preprocessor.normalize);
    if (normalize != "na" && normalize != "none")
        throw NemotronASRModelError("A stream needs a front end without utterance normalisation, not \"" +
                                    config_.preprocessor.normalize + "\"");
    // Left empty when no chunk length is given, and the session then derives one from the
    // attention context.
    std::optional<std::int64_t> frames;
    if (chunkMs) frames = chunkFramesFor(config_.preprocessor, config_.encoder.subsamplingFactor, *chunkMs);
    return std::make_unique<NemotronASRStreamSession>(shared_from_this(), language, frames);
}

} // namespace TavikNemotron
