/*
 * Checks how LanguageIdentifier turns audio samples into probabilities keyed by language code,
 * using a scripted model. The model ignores what the features hold, records their frame count and
 * size, and answers with fixed log-probabilities, so the expected keys follow from its label
 * table. The last test uses no identifier and expects the loader to throw.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <numeric>

#include "Lid/LanguageIdentifier.hpp"

namespace TavikOnDevice {
namespace {

// Three classes whose labels are scripted; log-probabilities of a fixed distribution.
class ScriptedLanguageModel final : public SpokenLanguageModel {
public:
    explicit ScriptedLanguageModel(std::map<std::int64_t, std::string> labels) : labels_(std::move(labels)) {}
    std::vector<float> logProbabilities(const std::vector<float>& features, std::int64_t frames) override {
        seenFrames = frames;
        seenValues = features.size();
        return {std::log(0.5f), std::log(0.3f), std::log(0.2f)};
    }
    const std::map<std::int64_t, std::string>& labels() const override { return labels_; }
    std::int64_t seenFrames = 0;
    std::size_t seenValues = 0;

private:
    std::map<std::int64_t, std::string> labels_;
};

TEST(LanguageIdentifier, MapsLegacyAndMissingLabels) {
    auto model = std::make_unique<ScriptedLanguageModel>(std::map<std::int64_t, std::string>{{0, "iw"}, {1, "jw"}});
    // Taken before the move: the identifier then owns the model, and this pointer is valid only
    // while it lives.
    auto* scripted = model.get();
    const LanguageIdentifier identifier(std::move(model));
    const auto result = identifier.identify(std::vector<float>(48'000, 0.0f));
    EXPECT_EQ(scripted->seenFrames, 301);
    EXPECT_EQ(scripted->seenValues, 301u * 60);
    // Class 2 has no label but still gets an entry, under a name built from its index.
    ASSERT_EQ(result.size(), 3u);
    EXPECT_NEAR(result.at("he"), 0.5, 1e-6);
    EXPECT_NEAR(result.at("jv"), 0.3, 1e-6);
    EXPECT_NEAR(result.at("unknown_2"), 0.2, 1e-6);
    // Starting from 0.0 keeps the running sum a double; an int 0 would truncate it at each step.
    const double sum = std::accumulate(result.begin(), result.end(), 0.0, [](double s, const auto& e) { return s + e.second; });
    EXPECT_NEAR(sum, 1.0, 1e-6);
}

TEST(LanguageIdentifier, FrameCounts) {
    const LanguageIdentifier identifier(std::make_unique<ScriptedLanguageModel>(std::map<std::int64_t, std::string>{}));
    std::int64_t frames = 0;
    // Both counts fit 1 + samples / 160 in whole numbers: 159 gives 1 + 0, 48,000 gives 1 + 300.
    EXPECT_EQ(identifier.features(std::vector<float>(159, 0.1f), frames).size(), 60u);
    EXPECT_EQ(frames, 1);
    identifier.features(std::vector<float>(48'000, 0.1f), frames);
    EXPECT_EQ(frames, 301);
}

TEST(LanguageIdentifier, LinuxHasNoNetworkToLoad) {
    try {
        unavailableSpokenLanguageModel()("/models/ecapa");
        FAIL();
    } catch (const std::exception& error) {
        EXPECT_NE(std::string(error.what()).find("model_missing"), std::string::npos);
    }
}

} // namespace
} // namespace TavikOnDevice
