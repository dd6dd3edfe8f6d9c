#include "Network/NemotronASRNetwork.hpp"

#include <algorithm>
#include <fstream>
#include <set>
#include <sstream>

#include <ATen/ATen.h>

#include "CheckpointNaming.hpp"
#include "CheckpointQuantization.hpp"
#include "SafeTensors.hpp"

namespace TavikNemotron {
namespace {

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

// Gives every group-quantised weight (packed 32-bit words beside ".scales") whose layer can hold
// one to that layer, and removes its entries. The names handed over are added to `supplied`.
// Entries without settings or without such a layer stay as stored, so verification names them.
void takeQuantized(std::map<std::string, Tensor>& weights, const ParameterTable& table,
                   const std::optional<CheckpointQuantization>& quantization, std::set<std::string>& supplied) {
    if (!quantization) return;
    std::vector<std::string> names;
    for (const auto& [name, tensor] : weights)
        if (name.ends_with(".weight") && tensor.dim() == 2 && tensor.scalar_type() == at::kInt) names.push_back(name);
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
        // The codes' shape before they are unpacked (to a byte each, up to 32 a stored word).
        const Tensor& words = weights.at(name);
        const Tensor& held = *slot->second.held;
        if (held.dim() != 2 || words.size(0) != held.size(0) || words.size(1) * 32 != held.size(1) * settings->bits)
            throw ParameterError("The quantised weight \"" + name + "\" has shape " + shapeText(words.sizes()) +
                                 " in 32-bit words, expected " + shapeText(held.sizes()) + " codes of " +
                                 std::to_string(settings->bits) + " bits");
        Tensor biases;
        if (const auto it = weights.find(base + ".biases"); it != weights.end()) biases = it->second;
        const Tensor codes = unpackCodes(words, settings->bits);
        if (const auto mismatch = groupsMismatch(codes, scales->second, biases, settings->groupSize))
            throw ParameterError("The quantised weight \"" + name + "\" does not fit its " + *mismatch);
        slot->second.takeGroupQuantized(codes, groupScales(scales->second, *mode), biases.defined() ? biases.to(at::kFloat) : biases,
                                        settings->groupSize, *mode);
        weights.erase(name);
        weights.erase(base + ".scales");
        weights.erase(base + ".biases");
        supplied.insert(name);
    }
}

// The widest layer a configuration may name: far past any recogniser's, and narrow enough that no
// parameter's element count (a product of at most three widths) leaves 64 bits.
constexpr std::int64_t kWidestLayer = std::int64_t{1} << 20;
// The longest analysis window, hop or sample rate a front end may name (samples or samples a second).
constexpr std::int64_t kLongestWindow = std::int64_t{1} << 20;
// The longest attention context a configuration may name, in encoder frames (about a day).
constexpr std::int64_t kLongestContext = std::int64_t{1} << 20;

struct NamedSize {
    const char* key;
    std::int64_t value;
};

// Refuses, before the network is built, sizes no weight files could meet: a width outside 1 to
// kWidestLayer, or more blocks of a kind than the files hold weights (every block needs one). The
// widths are then compared with the weights' own shapes when the weights are applied.
void checkNetworkSizes(const NemotronASRConfig& config, std::size_t storedWeights) {
    const auto& e = config.encoder;
    std::vector<NamedSize> widths{{"encoder.feat_in", e.featIn},
                                  {"encoder.d_model", e.dModel},
                                  {"encoder.n_heads", e.nHeads},
                                  {"encoder.ff_expansion_factor", e.ffExpansionFactor},
                                  {"encoder.subsampling_factor", e.subsamplingFactor},
                                  {"encoder.subsampling_conv_channels", e.subsamplingConvChannels},
                                  {"encoder.conv_kernel_size", e.convKernelSize},
                                  {"decoder.pred_hidden", config.decoder.predHidden},
                                  {"decoder.vocab_size", config.decoder.vocabSize},
                                  {"joint.joint_hidden", config.joint.jointHidden},
                                  {"joint.encoder_hidden", config.joint.encoderHidden},
                                  {"joint.pred_hidden", config.joint.predHidden},
                                  {"joint.num_classes", config.joint.numClasses}};
    if (config.hasPromptConditioning) {
        widths.push_back({"prompt.num_prompts", config.prompt.numPrompts});
        widths.push_back({"prompt.prompt_hidden", config.prompt.promptHidden});
    }
    for (const NamedSize& width : widths)
        if (width.value < 1 || width.value > kWidestLayer)
            throw ParameterError("The configuration's " + std::string(width.key) + " is " + std::to_string(width.value) +
                                 ": no weight fits a layer outside 1 to " + std::to_string(kWidestLayer) + " wide");
    const auto stored = static_cast<std::int64_t>(storedWeights);
    for (const NamedSize& count : {NamedSize{"encoder.n_layers", e.nLayers}, NamedSize{"decoder.pred_rnn_layers", config.decoder.predRnnLayers}})
        if (count.value < 0 || count.value > stored)
            throw ParameterError("The configuration's " + std::string(count.key) + " is " + std::to_string(count.value) +
                                 ", more blocks than the weight files hold weights (" + std::to_string(stored) + ")");
}

// Refuses sizes the networks use only when they run, which no weight shows: the front end's
// windows, rate and padding, and the contexts in frames. A stream could not run with them, or
// would allocate what they name.
void checkRunningSizes(const NemotronASRConfig& config) {
    const auto& p = config.preprocessor;
    const auto refuse = [](const std::string& key, std::int64_t value, std::int64_t low, std::int64_t high) {
        if (value < low || value > high)
            throw NemotronASRModelError("The configuration's " + key + " is " + std::to_string(value) + ", outside " +
                                        std::to_string(low) + " to " + std::to_string(high));
    };
    refuse("preprocessor.sample_rate", p.sampleRate, 1, kLongestWindow);
    refuse("preprocessor.n_fft", p.nFft, 1, kLongestWindow);
    refuse("preprocessor window (window_size × sample_rate)", p.winLength(), 1, kLongestWindow);
    refuse("preprocessor hop (window_stride × sample_rate)", p.hopLength(), 1, kLongestWindow);
    refuse("preprocessor.features", p.features, 1, kWidestLayer);
    refuse("preprocessor.pad_to", std::max<std::int64_t>(p.padTo, 0), 0, kLongestWindow); // below 1: no padding
    const auto& e = config.encoder;
    if (e.convContextSize.kind == NemotronASRConvContextSize::Kind::explicitContext) {
        refuse("encoder.conv_context_size left", e.convContextSize.left, 0, e.convKernelSize - 1);
        refuse("encoder.conv_context_size right", e.convContextSize.right, 0, e.convKernelSize - 1);
    }
    for (const auto& pair : e.attContextSize)
        for (const std::int64_t frames : pair) refuse("encoder.att_context_size", frames, -1, kLongestContext);
    for (const std::int64_t frames : config.defaultAttContextSize) refuse("default_att_context_size", frames, -1, kLongestContext);
}

} // namespace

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
    const auto quantization = readCheckpointQuantization(text);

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
        if (auto mapped = parameterName(name)) weights[*mapped] = tensor;
    stored.clear();

    // Nothing the configuration sizes is allocated before the weights are compared with it.
    checkNetworkSizes(config, weights.size());
    checkRunningSizes(config);
    std::shared_ptr<NemotronASRModel> model;
    {
        const ShapesOnlyParameters shapesOnly;
        model = make(config, precision);
    }
    const ParameterTable table = model->network().parameters();
    std::set<std::string> supplied;
    takeQuantized(weights, table, quantization, supplied);
    applyParameters(table, weights, scalarType(precision.compute), supplied);
    model->computeType_ = precision.compute;
    return model;
}

std::shared_ptr<NemotronASRModel> NemotronASRModel::fromPretrained(const std::string& repository, ModelHubClient& hub,
                                                                   const NemotronASRPrecision& precision,
                                                                   const std::map<std::string, std::string>& environment) {
    std::optional<std::string> token;
    // An empty token is no credential: nothing is sent for it.
    if (const auto it = environment.find("HF_TOKEN"); it != environment.end() && !it->second.empty()) token = it->second;
    if (!hub.acceptsRepositoryId(repository)) throw NemotronASRModelError("Invalid repository ID: " + repository);
    return fromDirectory(hub.resolve(repository, "safetensors", token), precision);
}

} // namespace TavikNemotron
