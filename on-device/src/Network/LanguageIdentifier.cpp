/*
 * Wraps a spoken-language model behind one call that takes raw samples and returns a probability
 * per language code. `identify` first has `features` build the frame matrix, which also sets the
 * frame count the model needs, then turns the model's log-probabilities into probabilities under
 * their labels.
 */
#include "Lid/LanguageIdentifier.hpp"

#include <ATen/ATen.h>

#include <cmath>

#include "Foundation/ServiceError.hpp"
#include "Network/FrontEnd.hpp"

namespace TavikOnDevice {

// Held by pointer, so that the tensor code behind the features stays out of the header.
struct LanguageIdentifier::Features {
    TavikNemotron::LanguageIdentifierFeatures compute;
};

LanguageIdentifier::LanguageIdentifier(std::unique_ptr<SpokenLanguageModel> model)
    : model_(std::move(model)), features_(std::make_unique<Features>()) {}

LanguageIdentifier::~LanguageIdentifier() = default;

std::vector<float> LanguageIdentifier::features(const std::vector<float>& samples, std::int64_t& frames) const {
    at::InferenceMode guard;
    // The tensor borrows the memory of `samples` without a copy, so it must not outlive this call.
    const at::Tensor audio =
        at::from_blob(const_cast<float*>(samples.data()), {static_cast<std::int64_t>(samples.size())}, at::kFloat);
    const at::Tensor out = features_->compute(audio).contiguous(); // [1, frames, 60]
    frames = out.size(1);
    // Copied out before the tensor goes; 16,000 samples give 101 frames, hence 6,060 floats.
    return std::vector<float>(out.data_ptr<float>(), out.data_ptr<float>() + out.numel());
}

std::map<std::string, double> LanguageIdentifier::identify(const std::vector<float>& samples) const {
    std::int64_t frames = 0;
    const auto input = features(samples, frames);
    const auto logProbabilities = model_->logProbabilities(input, frames);
    const auto& labels = model_->labels();
    std::map<std::string, double> result;
    for (std::size_t i = 0; i < logProbabilities.size(); ++i) {
        const auto found = labels.find(static_cast<std::int64_t>(i));
        std::string label = found != labels.end() ? found->second : "unknown_" + std::to_string(i);
        if (label == "iw") label = "he";
        if (label == "jw") label = "jv";
        // The exponential undoes the logarithm: -0.105 becomes about 0.9.
        result[label] = static_cast<double>(std::exp(logProbabilities[i]));
    }
    return result;
}

SpokenLanguageModelLoader unavailableSpokenLanguageModel() {
    return [](const std::filesystem::path&) -> std::unique_ptr<SpokenLanguageModel> {
        throw TavikServices::ServiceError("model_missing", "The spoken-language identification model is not available on this system");
    };
}

} // namespace TavikOnDevice
