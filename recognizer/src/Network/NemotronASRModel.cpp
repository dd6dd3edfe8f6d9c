#include "Network/NemotronASRNetwork.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <fstream>
#include <set>
#include <sstream>

#include <ATen/ATen.h>

#include "Network/FrontEnd.hpp"
#include "NemotronASRStreamSession.hpp"
#include "Foundation/TextTrim.hpp"
#include "Records/Json.hpp"
#include "SafeTensors.hpp"

namespace TavikNemotron {
namespace {

using TavikServices::JSON;

std::string readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw NemotronASRModelError("Cannot read " + path.string());
    std::ostringstream text;
    text << in.rdbuf();
    if (in.bad()) throw NemotronASRModelError("Cannot read " + path.string());
    return text.str();
}

// One piece per line; anything after a tab (a score column) is not part of the piece.
std::vector<std::string> readVocabularyFile(const std::filesystem::path& path) {
    std::vector<std::string> pieces;
    std::istringstream lines(readFile(path));
    for (std::string line; std::getline(lines, line);) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (const auto tab = line.find('\t'); tab != std::string::npos) line.resize(tab);
        pieces.push_back(std::move(line));
    }
    return pieces;
}

// Quantisation of the weight files: defaults, per-layer overrides, excluded layers.
struct QuantizationSettings {
    std::int64_t groupSize = 64;
    std::int64_t bits = 4;
    std::string mode = "affine";
};

struct QuantizationConfig {
    QuantizationSettings defaults;
    std::map<std::string, std::optional<QuantizationSettings>> perLayer; // none = excluded

    std::optional<QuantizationSettings> settingsFor(const std::string& path) const {
        const auto it = perLayer.find(path);
        return it == perLayer.end() ? std::optional(defaults) : it->second;
    }
};

std::optional<std::int64_t> integer(const JSON* json) {
    if (!json) return std::nullopt;
    if (const auto* u = json->asUint()) return static_cast<std::int64_t>(*u);
    if (const auto* i = json->asInt()) return *i;
    return std::nullopt;
}

std::optional<QuantizationSettings> readSettings(const JSON& json, const QuantizationSettings& base) {
    const auto group = integer(json.find("group_size"));
    const auto bits = integer(json.find("bits"));
    if (!group || !bits || *group <= 0 || *bits <= 0 || *bits > 32) return std::nullopt;
    QuantizationSettings settings = base;
    settings.groupSize = *group;
    settings.bits = *bits;
    if (const JSON* mode = json.find("mode"); mode && mode->asString()) settings.mode = *mode->asString();
    return settings;
}

// The "quantization" object: group size and bits with optional per-layer entries (an object of
// its own settings, or false to leave the layer alone). Malformed or absent: no quantisation.
std::optional<QuantizationConfig> readQuantization(std::string_view text) {
    try {
        const JSON root = JSON::parse(text);
        const JSON* q = root.find("quantization");
        if (!q || !q->asObject()) return std::nullopt;
        QuantizationConfig config;
        const auto defaults = readSettings(*q, config.defaults);
        if (!defaults) return std::nullopt;
        config.defaults = *defaults;
        for (const auto& [key, value] : *q->asObject()) {
            if (const bool* flag = value.asBool(); flag && !*flag) config.perLayer[key] = std::nullopt;
            else if (value.asObject()) {
                if (const auto settings = readSettings(value, config.defaults)) config.perLayer[key] = settings;
            }
        }
        return config;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

bool endsWith(std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

void replaceAll(std::string& text, std::string_view from, std::string_view to) {
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
}

std::optional<std::int64_t> decimal(std::string_view text) {
    std::size_t i = 0;
    if (!text.empty() && (text[0] == '+' || text[0] == '-')) i = 1;
    if (i == text.size() || text.size() - i > 18) return std::nullopt;
    for (std::size_t k = i; k < text.size(); ++k)
        if (text[k] < '0' || text[k] > '9') return std::nullopt;
    const std::int64_t value = std::stoll(std::string(text.substr(i)));
    return text[0] == '-' ? -value : value;
}

// A stored weight name as the model names it; none when the entry is dropped.
std::optional<std::string> modelName(std::string name) {
    replaceAll(name, "joint.joint_net.2.", "joint.joint_net.");
    replaceAll(name, ".pos_bias_u", ".posBiasU");
    replaceAll(name, ".pos_bias_v", ".posBiasV");
    replaceAll(name, "prompt_kernel.0.", "prompt_kernel.linear0.");
    replaceAll(name, "prompt_kernel.2.", "prompt_kernel.linear2.");
    std::vector<std::string> parts;
    std::istringstream split(name);
    for (std::string part; std::getline(split, part, '.');) parts.push_back(part);
    if (parts.size() < 5 || parts[0] != "encoder" || parts[1] != "pre_encode" || parts[2] != "conv") return name;
    const auto n = decimal(parts[3]);
    if (!n) return name;
    std::string rest;
    for (std::size_t i = 4; i < parts.size(); ++i) rest += (i > 4 ? "." : "") + parts[i];
    if (*n == 0) return "encoder.pre_encode.conv0." + rest;
    if (*n < 2) return name;
    const std::int64_t index = (*n - 2) / 3;
    switch ((*n - 2) % 3) {
    case 0: return "encoder.pre_encode.depthwise_layers." + std::to_string(index) + "." + rest;
    case 1: return "encoder.pre_encode.pointwise_layers." + std::to_string(index) + "." + rest;
    default: return std::nullopt;
    }
}

// Gives every group-quantised weight (packed 32-bit words beside ".scales") whose layer can hold
// one to that layer, and removes its entries. The names handed over are added to `supplied`.
// Entries without settings or without such a layer stay as stored, so verification names them.
void takeQuantized(std::map<std::string, Tensor>& weights, const ParameterTable& table,
                   const std::optional<QuantizationConfig>& quantization, std::set<std::string>& supplied) {
    if (!quantization) return;
    std::vector<std::string> names;
    for (const auto& [name, tensor] : weights)
        if (endsWith(name, ".weight") && tensor.dim() == 2 && tensor.scalar_type() == at::kInt) names.push_back(name);
    for (const std::string& name : names) {
        const std::string base = name.substr(0, name.size() - 7);
        const auto scales = weights.find(base + ".scales");
        const auto slot = table.slots().find(name);
        if (scales == weights.end() || slot == table.slots().end() || !slot->second.takeGroupQuantized) continue;
        const auto settings = quantization->settingsFor(base);
        if (!settings) continue;
        // A mode read as another would give wrong weights without an error.
        const auto mode = quantizationMode(settings->mode);
        if (!mode)
            throw NemotronASRModelError("The quantised weight \"" + name + "\" is stored in mode \"" + settings->mode +
                                        "\", which this build cannot read");
        if (const auto unsuitable = unsuitableSettings(*mode, settings->groupSize, settings->bits))
            throw NemotronASRModelError("The quantised weight \"" + name + "\" cannot be read: " + *unsuitable);
        Tensor biases;
        if (const auto it = weights.find(base + ".biases"); it != weights.end()) biases = it->second;
        const Tensor codes = unpackCodes(weights.at(name), settings->bits);
        if (codes.size(1) % settings->groupSize != 0 || scales->second.dim() != 2 ||
            scales->second.size(1) * settings->groupSize != codes.size(1))
            throw ParameterError("The quantised weight \"" + name + "\" does not fit its scales");
        slot->second.takeGroupQuantized(codes, groupScales(scales->second, *mode), biases.defined() ? biases.to(at::kFloat) : biases,
                                        settings->groupSize, *mode);
        weights.erase(name);
        weights.erase(base + ".scales");
        weights.erase(base + ".biases");
        supplied.insert(name);
    }
}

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
    out.jointnet = {config.joint.jointHidden, config.joint.activation, config.joint.encoderHidden, config.joint.predHidden};
    return out;
}

bool isSpecialPiece(std::string_view piece) {
    if (piece.starts_with("<") && piece.ends_with(">") && piece.find('-') != std::string_view::npos) return true;
    if (piece.size() >= 4 && piece.starts_with("<|") && piece.ends_with("|>")) return true;
    return piece == "<unk>" || piece == "<pad>";
}

Tensor audioTensor(const std::vector<float>& samples) {
    return at::from_blob(const_cast<float*>(samples.data()), {static_cast<std::int64_t>(samples.size())}, at::kFloat).clone();
}

} // namespace

at::ScalarType scalarType(ComputeType type) {
    switch (type) {
    case ComputeType::float32: return at::kFloat;
    case ComputeType::bfloat16: return at::kBFloat16;
    case ComputeType::float16: return at::kHalf;
    }
    return at::kFloat;
}

std::vector<float> monoSamples(const Tensor& audio) {
    Tensor mono = audio;
    if (audio.dim() >= 2) {
        // Integer samples have no mean of their own type: they are averaged as floats.
        mono = at::isFloatingType(audio.scalar_type()) ? audio.mean(-1) : audio.to(at::kFloat).mean(-1);
    }
    mono = mono.to(at::kFloat).contiguous();
    const float* data = mono.data_ptr<float>();
    return {data, data + mono.numel()};
}

double encoderFrameSeconds(const NemotronASRConfig& config) {
    return static_cast<double>(config.encoder.subsamplingFactor * config.preprocessor.hopLength()) /
           static_cast<double>(config.preprocessor.sampleRate);
}

std::int64_t chunkFramesFor(const NemotronASRPreprocessConfig& preprocess, std::int64_t subsamplingFactor, std::int64_t chunkMs) {
    const std::int64_t frameMs = subsamplingFactor * preprocess.hopLength() * 1000 / preprocess.sampleRate;
    if (frameMs <= 0) return 1;
    return std::max<std::int64_t>(1, std::llround(static_cast<double>(chunkMs) / static_cast<double>(frameMs)));
}

std::string cleanConfigText(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    bool inString = false;
    for (std::size_t i = 0; i < text.size();) {
        const char c = text[i];
        if (inString) {
            out += c;
            if (c == '\\' && i + 1 < text.size()) out += text[++i];
            else if (c == '"') inString = false;
            ++i;
            continue;
        }
        if (c == '"') {
            inString = true;
            out += c;
            ++i;
            continue;
        }
        bool replaced = false;
        for (std::string_view token : {"-Infinity", "Infinity", "NaN"}) {
            if (text.substr(i, token.size()) == token) {
                out += "null";
                i += token.size();
                replaced = true;
                break;
            }
        }
        if (!replaced) out += text[i++];
    }
    return out;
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
    if (vocabulary_.empty()) throw NemotronASRModelError("The model has no vocabulary");
}

NemotronASRModel::~NemotronASRModel() = default;

std::shared_ptr<NemotronASRModel> NemotronASRModel::make(const NemotronASRConfig& config, const NemotronASRPrecision& precision) {
    auto model = std::shared_ptr<NemotronASRModel>(new NemotronASRModel(config));
    model->computeType_ = ComputeType::float32;
    if (precision.encoder == EncoderWeights::int8) model->network().encoder.useInt8Projections(precision.engine, false);
    if (precision.predictor == PredictorWeights::bfloat16)
        for (LSTMLayer& layer : model->network().decoder.prediction.decRnn.layers) layer.compact = true;
    return model;
}

std::shared_ptr<NemotronASRModel> NemotronASRModel::fromDirectory(const std::filesystem::path& folder,
                                                                  const NemotronASRPrecision& precision) {
    const std::string text = cleanConfigText(readFile(folder / "config.json"));
    NemotronASRConfig config = NemotronASRConfig::decode(text);
    if (config.vocabulary.empty()) {
        const auto vocabularyFile = folder / "vocab.txt";
        if (!std::filesystem::exists(vocabularyFile))
            throw NemotronASRModelError("The model in " + folder.string() +
                                        " has no vocabulary: config.json names none and vocab.txt is missing");
        config.vocabulary = readVocabularyFile(vocabularyFile);
    }
    const auto quantization = readQuantization(text);
    auto model = make(config, precision);

    // The files stay mapped until every weight has been taken from them.
    std::vector<SafeTensorsFile> files;
    std::map<std::string, Tensor> stored;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        if (entry.path().extension() != ".safetensors") continue;
        files.push_back(SafeTensorsFile::open(entry.path()));
        for (const SafeTensorsEntry& weight : files.back().entries()) stored[weight.name] = viewTensor(weight);
    }
    std::map<std::string, Tensor> weights;
    for (auto& [name, tensor] : stored)
        if (auto mapped = modelName(name)) weights[*mapped] = tensor;
    stored.clear();

    const ParameterTable table = model->network().parameters();
    std::set<std::string> supplied;
    takeQuantized(weights, table, quantization, supplied);
    applyParameters(table, weights, scalarType(precision.compute), supplied);
    model->computeType_ = precision.compute;
    return model;
}

std::shared_ptr<NemotronASRModel> NemotronASRModel::fromPretrained(const std::string& repository, const NemotronASRPrecision& precision,
                                                                   const std::optional<TavikServices::ModelRepository>& cache) {
    if (!TavikServices::parseRepositoryId(repository)) throw NemotronASRModelError("Invalid repository ID: " + repository);
    const TavikServices::LocalModel model(repository, repository, {"config.json"}, "main");
    const auto folder = cache ? cache->resolve(model)
                              : TavikServices::ModelRepository(TavikServices::ModelRepository::processEnvironment()).resolve(model);
    return fromDirectory(folder, precision);
}

void NemotronASRModel::quantizeEncoder(Int8Engine engine) { network_->encoder.useInt8Projections(engine, true); }

void NemotronASRModel::setComputeType(ComputeType type) {
    computeType_ = type;
    convertParameters(network_->parameters(), scalarType(type));
}

std::int64_t NemotronASRModel::promptIndex(const std::optional<std::string>& language) const {
    const std::string& wanted = language ? *language : config_.defaultLanguage;
    if (const auto it = promptDictionary_.find(wanted); it != promptDictionary_.end()) return it->second;
    if (const auto it = promptDictionary_.find(config_.defaultLanguage); it != promptDictionary_.end()) return it->second;
    return 0;
}

bool NemotronASRModel::isSpecialToken(std::int64_t id) const {
    return id >= 0 && id < static_cast<std::int64_t>(vocabulary_.size()) && isSpecialPiece(vocabulary_[static_cast<std::size_t>(id)]);
}

std::string NemotronASRModel::tokenText(std::int64_t id) const {
    if (id < 0 || id >= static_cast<std::int64_t>(vocabulary_.size())) return {};
    std::string piece = vocabulary_[static_cast<std::size_t>(id)];
    if (isSpecialPiece(piece)) return {};
    replaceAll(piece, "\xE2\x96\x81", " ");
    return piece;
}

std::uint64_t NemotronASRModel::parameterBytes() const { return network_->parameters().residentBytes(); }

void decodeGreedy(const NemotronASRModel& model, const Tensor& frames, NemotronASRStreamRNNTState& state, double frameSeconds) {
    const auto& network = model.network();
    const std::int64_t blank = model.blankTokenID();
    const std::int64_t maxSymbols = model.maxSymbols().value_or(defaultMaxSymbolsPerFrame);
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
        const bool stay = symbols + 1 < maxSymbols;
        symbols = stay ? symbols + 1 : 0;
        state.lastToken = k;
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

std::unique_ptr<NemotronASRStreamSession> NemotronASRModel::makeStreamSession(const std::optional<std::string>& language,
                                                                              std::optional<std::int64_t> chunkMs) {
    const std::string normalize = asciiLowercase(config_.preprocessor.normalize);
    if (normalize != "na" && normalize != "none")
        throw NemotronASRModelError("A stream needs a front end without utterance normalisation, not \"" +
                                    config_.preprocessor.normalize + "\"");
    std::optional<std::int64_t> frames;
    if (chunkMs) frames = chunkFramesFor(config_.preprocessor, config_.encoder.subsamplingFactor, *chunkMs);
    return std::make_unique<NemotronASRStreamSession>(shared_from_this(), language, frames);
}

STTGenerateParameters NemotronASRModel::defaultGenerationParameters() const {
    STTGenerateParameters parameters;
    parameters.language = config_.defaultLanguage;
    return parameters;
}

namespace {

// Tokens of the whole input with a fresh state.
std::vector<NemoAlignedToken> transcribeFeatures(NemotronASRModel& model, Tensor features, const std::optional<std::string>& language) {
    if (features.dim() == 2) features = features.unsqueeze(0);
    features = features.to(scalarType(model.computeType()));
    auto& network = model.network();
    const auto encoded = network.encoder.forward(features, std::nullopt, model.defaultAttContextSize());
    const Tensor x = network.applyPrompt(encoded.y, model.promptIndex(language), model.numPrompts());
    const std::int64_t frames = encoded.outLengths[0].item<std::int64_t>();
    NemotronASRStreamRNNTState state;
    state.lastToken = model.blankTokenID();
    if (frames >= 1) decodeGreedy(model, x.slice(1, 0, frames), state, encoderFrameSeconds(model.config()));
    return state.results;
}

} // namespace

STTOutput NemotronASRModel::generate(std::span<const float> audio, const STTGenerateParameters& parameters) {
    const auto began = std::chrono::steady_clock::now();
    const std::vector<float> samples(audio.begin(), audio.end());
    const auto count = static_cast<std::int64_t>(samples.size());
    const double rate = static_cast<double>(config_.preprocessor.sampleRate);
    const float d = parameters.chunkDuration;
    std::vector<NemoAlignedToken> tokens;
    if (d > 0 && static_cast<double>(count) / rate > static_cast<double>(d)) {
        const std::int64_t window = std::max<std::int64_t>(1, static_cast<std::int64_t>(rate * static_cast<double>(d)));
        const std::int64_t overlap = std::clamp<std::int64_t>(static_cast<std::int64_t>(rate * 2.0), 0, window - 1);
        const std::int64_t stride = std::max<std::int64_t>(1, window - overlap);
        for (std::int64_t s = 0; s < count; s += stride) {
            const std::vector<float> piece(samples.begin() + s, samples.begin() + std::min(count, s + window));
            auto these = transcribeFeatures(*this, logMelFeatures(audioTensor(piece), config_.preprocessor), parameters.language);
            for (auto& token : these) token.start += static_cast<double>(s) / rate;
            if (tokens.empty()) tokens = std::move(these);
            else if (!these.empty()) {
                try {
                    tokens = mergeChunkTokensByRun(tokens, these, 2.0);
                } catch (const NemoAlignmentError&) {
                    tokens = mergeChunkTokensBySubsequence(tokens, these, 2.0);
                }
            }
        }
    } else {
        tokens = transcribeFeatures(*this, logMelFeatures(audioTensor(samples), config_.preprocessor), parameters.language);
    }
    const NemoAlignedResult result = alignedResult(tokens);
    STTOutput output;
    output.text = result.text;
    output.segments = result.segments();
    output.language = parameters.language;
    output.totalTime = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    return output;
}

STTOutput NemotronASRModel::generate(const at::Tensor& audio, const STTGenerateParameters& parameters) {
    return generate(monoSamples(audio), parameters);
}

std::vector<STTGeneration> NemotronASRModel::generateStream(const at::Tensor& audio, const STTGenerateParameters& parameters) {
    const std::vector<float> samples = monoSamples(audio);
    // The session's chunk loop over the whole audio in one final call; built directly, since a
    // whole buffer may be normalised as a whole.
    NemotronASRStreamSession session(shared_from_this(), parameters.language, std::nullopt);
    std::vector<STTGeneration> events;
    std::string previous;
    session.finish(samples, [&] {
        std::string current = alignedResult(session.alignedTokens()).text;
        if (std::string delta = textDelta(previous, current); !delta.empty()) events.emplace_back(STTGenerationToken{std::move(delta)});
        previous = std::move(current);
    });
    const NemoAlignedResult result = alignedResult(session.alignedTokens());
    STTOutput output;
    output.text = result.text;
    output.segments = result.segments();
    output.language = parameters.language;
    output.totalTime = static_cast<double>(samples.size()) / static_cast<double>(config_.preprocessor.sampleRate);
    events.emplace_back(std::move(output));
    return events;
}

STTOutput NemotronASRModel::transcribeStreaming(std::span<const float> audio, const STTGenerateParameters& parameters,
                                                std::int64_t chunkMs, const std::function<void(const std::string&)>& onDelta) {
    const std::int64_t piece = std::max<std::int64_t>(1, chunkMs * 16000 / 1000);
    auto session = makeStreamSession(parameters.language);
    const auto began = std::chrono::steady_clock::now();
    const auto count = static_cast<std::int64_t>(audio.size());
    for (std::int64_t offset = 0; offset < count; offset += piece) {
        const auto delta = session->step(audio.subspan(static_cast<std::size_t>(offset),
                                                       static_cast<std::size_t>(std::min(count, offset + piece) - offset)));
        if (!delta.text.empty() && onDelta) onDelta(delta.text);
    }
    if (const auto delta = session->finish(); !delta.text.empty() && onDelta) onDelta(delta.text);
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    const auto n = static_cast<std::int64_t>(session->alignedTokens().size());
    STTOutput output;
    output.text = std::string(TavikServices::trimmed(session->text()));
    output.segments = session->segments();
    output.language = parameters.language;
    output.generationTokens = n;
    output.totalTokens = n;
    output.generationTps = elapsed > 0 ? static_cast<double>(n) / elapsed : 0;
    output.totalTime = elapsed;
    return output;
}

} // namespace TavikNemotron
