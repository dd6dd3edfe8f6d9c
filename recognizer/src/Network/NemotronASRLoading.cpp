#include "Network/NemotronASRNetwork.hpp"

#include <algorithm>
#include <exception>
#include <set>
#include <stdexcept>
#include <variant>

#include <ATen/ATen.h>

#include "CheckpointNaming.hpp"
#include "CheckpointQuantization.hpp"
#include "NemotronASRConfigChecks.hpp"
#include "Records/Json.hpp"
#include "SafeTensors.hpp"
#include "files/BoundedFile.h"
#include "wire/utf8.hpp"

namespace TavikNemotron {
namespace {

namespace fs = std::filesystem;

// Says which file of the folder a failure lies in, beside the failure's own type, and whether the
// file could not be read at all (rather than read and found wrong).
struct ModelFileMark {
    std::string file;
    std::string unreadable; // why it could not be read, in the system's words, or empty
};

// A file of the folder that cannot be read: its permissions, a failing disk.
class UnreadableModelFile : public NemotronASRModelError {
public:
    UnreadableModelFile(const std::string& message, std::string cause) : NemotronASRModelError(message), cause(std::move(cause)) {}
    std::string cause; // the system's own words
};

// Rethrows `error` marked with `file`. Outside text the message quotes (a configuration's bytes, a
// folder's name) is shown escaped where it is not UTF-8.
template <class Error>
[[noreturn]] void rethrowInFile(const Error& error, const std::string& file, const std::string& unreadable = {}) {
    try {
        throw ModelFileMark{file, unreadable};
    } catch (...) {
        if (tavik_core::is_valid_utf8(error.what())) std::throw_with_nested(error);
        std::throw_with_nested(Error(tavik_core::escaped_utf8(error.what())));
    }
}

// Runs `body`; a loading failure it throws leaves marked with `file` (the first mark stays).
template <class Body> void inModelFile(const std::string& file, Body&& body) {
    try {
        body();
    } catch (const std::nested_exception&) {
        throw;
    } catch (const ParameterError& error) {
        rethrowInFile(error, file);
    } catch (const SafeTensorsError& error) {
        rethrowInFile(error, file, error.unreadable());
    } catch (const TavikServices::JsonError& error) {
        rethrowInFile(error, file);
    } catch (const UnreadableModelFile& error) {
        rethrowInFile(NemotronASRModelError(error.what()), file, error.cause);
    } catch (const NemotronASRModelError& error) {
        rethrowInFile(error, file);
    }
}

std::string readModelFile(const fs::path& path, std::size_t limit, const std::string& kind) {
    using tavik::platform::BoundedReadRefusal;
    auto read = tavik::platform::readBoundedFile(path, limit);
    if (auto* text = std::get_if<std::string>(&read)) return std::move(*text);
    const auto& refusal = std::get<BoundedReadRefusal>(read);
    const std::string where = " (in " + path.parent_path().string() + ")";
    if (refusal.kind == BoundedReadRefusal::Kind::unreadable)
        throw UnreadableModelFile(path.filename().string() + ": " + refusal.reason + where, refusal.cause);
    const bool tooLarge = refusal.kind == BoundedReadRefusal::Kind::tooLarge;
    throw NemotronASRModelError(path.filename().string() + ": " + refusal.reason + (tooLarge ? ", more than " + kind + " can be" : "") +
                                where);
}

// One piece per line; anything after a tab (a score column) is not part of the piece.
std::vector<std::string> readVocabularyFile(const fs::path& path) {
    const std::string text = readModelFile(path, kLargestVocabularyFile, "a vocabulary");
    std::vector<std::string> pieces;
    for (std::size_t start = 0; start < text.size();) {
        const std::size_t end = std::min(text.find('\n', start), text.size());
        std::string_view line(text.data() + start, end - start);
        if (pieces.size() == kMostPieces)
            throw NemotronASRModelError("vocab.txt: more than " + std::to_string(kMostPieces) +
                                        " lines, more pieces than a network has classes (in " + path.parent_path().string() + ")");
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (const auto tab = line.find('\t'); tab != std::string_view::npos) line = line.substr(0, tab);
        if (const auto fault = unusablePiece(line))
            throw NemotronASRModelError("vocab.txt: line " + std::to_string(pieces.size() + 1) + " " + *fault + " (in " +
                                        path.parent_path().string() + ")");
        pieces.emplace_back(line);
        start = end + 1;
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
        // Integers read as scales would give wrong weights without an error.
        const bool floatingScales = *mode == QuantizationMode::affine;
        if (floatingScales ? !at::isFloatingType(scales->second.scalar_type()) : scales->second.scalar_type() != at::kByte)
            throw ParameterError("The quantised weight \"" + name + "\" has scales stored as " + storedTypeName(scales->second) +
                                 ": mode \"" + settings->mode + "\" stores them as " + (floatingScales ? "F32, BF16 or F16" : "U8"));
        if (biases.defined() && !at::isFloatingType(biases.scalar_type()))
            throw ParameterError("The quantised weight \"" + name + "\" has biases stored as " + storedTypeName(biases) +
                                 ": biases are stored as F32, BF16 or F16");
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
// The most arrays the weight files of a folder may hold together, as each file may (SafeTensors.hpp).
constexpr std::size_t kMostStoredArrays = kMostSafeTensorsArrays;
struct NamedSize {
    const char* key;
    std::int64_t value;
};

// Refuses widths no weight files could meet, outside 1 to kWidestLayer, before anything else of
// the folder is compared with them. The widths are then compared with the weights' own shapes when
// the weights are applied.
void checkNetworkWidths(const NemotronASRConfig& config) {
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
}

// Refuses, before the network is built, more blocks of a kind than the files hold weights (every
// block needs one).
void checkBlockCounts(const NemotronASRConfig& config, std::size_t storedWeights) {
    const auto stored = static_cast<std::int64_t>(storedWeights);
    for (const NamedSize& count : {NamedSize{"encoder.n_layers", config.encoder.nLayers},
                                   NamedSize{"decoder.pred_rnn_layers", config.decoder.predRnnLayers}}) {
        if (count.value < 0)
            throw ParameterError("The configuration's " + std::string(count.key) + " is " + std::to_string(count.value) +
                                 ": a count of blocks is never negative");
        if (count.value > stored)
            throw ParameterError("The configuration's " + std::string(count.key) + " is " + std::to_string(count.value) +
                                 ", more blocks than the weight files hold weights (" + std::to_string(stored) + ")");
    }
}

} // namespace

namespace {

std::optional<ModelFileMark> markOf(const std::exception& error) {
    const auto* nested = dynamic_cast<const std::nested_exception*>(&error);
    if (!nested || !nested->nested_ptr()) return std::nullopt;
    try {
        std::rethrow_exception(nested->nested_ptr());
    } catch (const ModelFileMark& mark) {
        return mark;
    } catch (...) {
    }
    return std::nullopt;
}

} // namespace

std::optional<std::string> failedModelFile(const std::exception& error) {
    const auto mark = markOf(error);
    return mark ? std::optional(mark->file) : std::nullopt;
}

std::optional<std::string> whyModelFileUnreadable(const std::exception& error) {
    const auto mark = markOf(error);
    return mark && !mark->unreadable.empty() ? std::optional(mark->unreadable) : std::nullopt;
}

std::shared_ptr<NemotronASRModel> NemotronASRModel::fromDirectory(const std::filesystem::path& folder,
                                                                  const NemotronASRPrecision& precision) {
    NemotronASRConfig config;
    std::optional<CheckpointQuantization> quantization;
    inModelFile("config.json", [&] {
        const std::string text =
            cleanConfigText(readModelFile(folder / "config.json", kLargestConfigurationFile, "a model's configuration"));
        config = NemotronASRConfig::decode(text);
        checkRunningSettings(config);
        checkNetworkWidths(config);
        quantization = readCheckpointQuantization(text);
    });
    std::string vocabularySource = "config.json";
    if (config.vocabulary.empty()) {
        const auto vocabularyFile = folder / "vocab.txt";
        vocabularySource = "vocab.txt";
        inModelFile(vocabularySource, [&] {
            // A link that cannot be followed is there but unreadable: the read says why.
            std::error_code error;
            if (!std::filesystem::exists(vocabularyFile, error) && !error)
                throw NemotronASRModelError("The model in " + folder.string() +
                                            " has no vocabulary: config.json names none and vocab.txt is missing");
            config.vocabulary = readVocabularyFile(vocabularyFile);
        });
    }
    inModelFile(vocabularySource, [&] {
        checkVocabularySize(config, vocabularySource);
        if (vocabularySource == "config.json") checkConfigurationPieces(config.vocabulary);
    });

    // The files stay mapped until every weight has been taken from them.
    std::vector<SafeTensorsFile> files;
    std::map<std::string, Tensor> stored;
    std::map<std::string, std::string> fileOfStored;
    std::string weightFiles;
    std::size_t arrays = 0;
    // In the order of their names, so that a refusal names the same file whatever order the folder lists them in.
    std::vector<fs::path> weightPaths;
    for (const auto& entry : fs::directory_iterator(folder))
        if (entry.path().extension() == ".safetensors") weightPaths.push_back(entry.path());
    std::sort(weightPaths.begin(), weightPaths.end());
    for (const fs::path& path : weightPaths) {
        const std::string name = path.filename().string();
        weightFiles += (weightFiles.empty() ? "" : ", ") + name;
        inModelFile(name, [&] {
            files.push_back(SafeTensorsFile::open(path));
            arrays += files.back().entries().size();
            if (arrays > kMostStoredArrays)
                throw SafeTensorsError("Weight files: together they hold more than the " + std::to_string(kMostStoredArrays) +
                                       " arrays a recogniser's network can name");
            // An array stored twice would be taken from whichever file came last.
            for (const SafeTensorsEntry& weight : files.back().entries())
                if (const auto earlier = fileOfStored.find(weight.name); earlier != fileOfStored.end())
                    throw SafeTensorsError("Weight files: the array \"" + weight.name + "\" is stored in " + earlier->second +
                                           " and again in " + name);
        });
        for (const SafeTensorsEntry& weight : files.back().entries()) {
            stored[weight.name] = viewTensor(weight);
            fileOfStored[weight.name] = name;
        }
    }
    std::map<std::string, Tensor> weights;
    std::map<std::string, std::string> storedNameOf;
    for (auto& [name, tensor] : stored)
        if (auto mapped = parameterName(name)) {
            if (const auto other = storedNameOf.find(*mapped); other != storedNameOf.end())
                inModelFile(fileOfStored.at(name), [&] {
                    throw ParameterError("The weight files store the parameter \"" + *mapped + "\" twice, as \"" + other->second +
                                         "\" and as \"" + name + "\"");
                });
            weights[*mapped] = tensor;
            storedNameOf[*mapped] = name;
        }
    stored.clear();

    // Nothing the configuration sizes is allocated before the weights are compared with it.
    inModelFile("config.json", [&] { checkBlockCounts(config, weights.size()); });
    std::shared_ptr<NemotronASRModel> model;
    inModelFile("config.json", [&] {
        const ShapesOnlyParameters shapesOnly;
        try {
            model = make(config, precision);
        } catch (const std::invalid_argument& error) {
            // A layer the configuration's sizes cannot build (a head count that does not divide its width, say).
            throw NemotronASRModelError(std::string("The configuration builds no network: ") + error.what());
        }
    });
    const ParameterTable table = model->network().parameters();
    std::set<std::string> supplied;
    inModelFile(weightFiles.empty() ? "*.safetensors" : weightFiles, [&] {
        takeQuantized(weights, table, quantization, supplied);
        try {
            applyParameters(table, weights, scalarType(precision.compute), supplied);
        } catch (const ParameterError& error) {
            // A fault in one weight lies in the file that holds it.
            const auto named = storedNameOf.find(error.weight());
            if (named == storedNameOf.end()) throw;
            rethrowInFile(error, fileOfStored.at(named->second));
        }
    });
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
