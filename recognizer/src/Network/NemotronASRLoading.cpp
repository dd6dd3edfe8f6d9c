#include "Network/NemotronASRNetwork.hpp"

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
        if (auto mapped = parameterName(name)) weights[*mapped] = tensor;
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

} // namespace TavikNemotron
