#pragma once

// Which spoken language 16 kHz audio is in, as one probability per language code. Features are
// 60-band decibel log-mel frames every 10 ms; a spoken-language model turns them into
// log-probabilities over its classes, and its label map names the classes ("iw" and "jw" are
// reported as "he" and "jv"; a class without a label as "unknown_<index>").
//
// No published weights of the identification network can be had on Linux, so the model is a port:
// the loader reports the model as missing unless one is supplied (tests use a scripted model).

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace TavikOnDevice {

class SpokenLanguageModel {
public:
    virtual ~SpokenLanguageModel() = default;
    // Features [frames][60] (row-major) → log-probabilities, one per class.
    virtual std::vector<float> logProbabilities(const std::vector<float>& features, std::int64_t frames) = 0;
    // Class index → language code; classes may be missing.
    virtual const std::map<std::int64_t, std::string>& labels() const = 0;
};

// Loads the model in a catalog folder; throws when it cannot.
using SpokenLanguageModelLoader = std::function<std::unique_ptr<SpokenLanguageModel>(const std::filesystem::path&)>;

class LanguageIdentifier {
public:
    static constexpr std::int64_t bands = 60;

    explicit LanguageIdentifier(std::unique_ptr<SpokenLanguageModel> model);
    ~LanguageIdentifier();

    std::map<std::string, double> identify(const std::vector<float>& samples) const;
    // Features of `samples`: ⌊n / 160⌋ + 1 frames of 60 bands, row-major.
    std::vector<float> features(const std::vector<float>& samples, std::int64_t& frames) const;

private:
    struct Features;
    std::unique_ptr<SpokenLanguageModel> model_;
    std::unique_ptr<Features> features_;
};

// The loader used on Linux: the network has no weights that can be had here, so loading fails
// with "model_missing".
SpokenLanguageModelLoader unavailableSpokenLanguageModel();

} // namespace TavikOnDevice
