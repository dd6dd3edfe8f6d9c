/*
 * Checks the audio front end's log-mel features, analysis windows, mel filters and language
 * identifier features. Two kinds of evidence are used: reference tensors read from the golden
 * fixture, and properties computed on the spot from a synthetic sine, silence or constants.
 * Tensors are mostly compared through closeTo, which fails on a shape mismatch before it looks at
 * values; a tolerance of 0 demands equal values. Each test builds its own configuration and input,
 * so the tests do not depend on order.
 */
#include "Network/FrontEnd.hpp"

#include <ATen/ATen.h>
#include <gtest/gtest.h>

#include "Network/Golden.hpp"

namespace TavikNemotron {
namespace {

using testing::closeTo;
using testing::Golden;

Tensor audio(std::int64_t samples) { return at::sin(at::arange(samples, at::kFloat) * 0.05); }

TEST(LogMelFeatures, FrameCountsFollowTheHopAndPadding) {
    struct Case {
        std::int64_t samples;
        std::int64_t padTo;
        std::int64_t frames;
    };
    // The counts follow samples / 160 + 1 in whole numbers: 159 gives 1, 160 gives 2, and empty
    // audio still gives one frame. padTo only lengthens: 32000 gives 201 frames, while 8000 leaves
    // 16000 samples at 101.
    const Case cases[] = {{16000, 0, 101}, {159, 0, 1}, {160, 0, 2}, {0, 0, 1}, {16000, 32000, 201}, {16000, 8000, 101}};
    for (const Case& c : cases) {
        NemotronASRPreprocessConfig config;
        config.padTo = c.padTo;
        const Tensor features = logMelFeatures(audio(c.samples), config);
        EXPECT_EQ(features.sizes(), (std::vector<std::int64_t>{1, c.frames, 128})) << c.samples << " samples, pad_to " << c.padTo;
    }
}

TEST(LogMelFeatures, MatchesTheReferenceForEveryWindowAndNormalisation) {
    const Golden& golden = Golden::instance();
    int checked = 0;
    for (const auto& [key, json] : golden.metadata()) {
        // rfind from position 0 can match only at the start, so this is a prefix test that passes
        // over metadata of other fixture entries.
        if (key.rfind("frontend.", 0) != 0) continue;
        const NemotronASRPreprocessConfig config = golden.config(key).preprocessor;
        const Tensor features = logMelFeatures(golden[key + ".audio"], config);
        // Log energies span about 30; the FFTs of the two implementations differ in rounding only.
        EXPECT_TRUE(closeTo(features, golden[key + ".features"], 2e-3)) << key << " " << json;
        ++checked;
    }
    // Without the count, a fixture with no "frontend." entries would pass with nothing compared.
    // Adding or removing such an entry means changing this number.
    EXPECT_EQ(checked, 5);
}

// A stream step asks for the frames from its first new one: they must be the whole buffer's frames.
TEST(LogMelFeatures, FramesFromAFirstFrameEqualTheWholeBuffersFrames) {
    struct Case {
        const char* name;
        std::int64_t samples, firstFrame, padTo;
        float preemph;
        std::string normalize;
    };
    // 16000 samples make 101 frames, so index 100 is the last and 101 and 103 must give an empty
    // result. In the "per_feature" case the tail has to be normalised with the whole utterance's
    // statistics, not its own.
    const std::vector<Case> cases{
        {"a window that starts inside the audio", 16000, 40, 0, 0.97f, "NA"},
        {"without pre-emphasis", 16000, 40, 0, 0.0f, "none"},
        {"the last frame", 16000, 100, 0, 0.97f, "NA"},
        {"just past the last frame", 16000, 101, 0, 0.97f, "NA"},
        {"past the audio", 16000, 103, 0, 0.97f, "NA"},
        {"a window that starts before the audio", 16000, 1, 0, 0.97f, "NA"},
        {"normalised over the utterance", 16000, 40, 0, 0.97f, "per_feature"},
        {"padded to a length", 8000, 60, 16000, 0.97f, "NA"},
    };
    for (const Case& c : cases) {
        NemotronASRPreprocessConfig config;
        config.padTo = c.padTo;
        config.preemph = c.preemph;
        config.normalize = c.normalize;
        // The rising amplitude makes frames differ in level; with a steady sine, a tail taken from
        // the wrong frame could look almost the same.
        const Tensor samples = audio(c.samples) * at::linspace(0.1, 1.0, c.samples);
        const Tensor whole = logMelFeatures(samples, config);
        const Tensor expected = whole.slice(1, std::min(c.firstFrame, whole.size(1)));
        const Tensor tail = logMelFeatures(samples, config, c.firstFrame);
        ASSERT_EQ(tail.sizes(), expected.sizes()) << c.name;
        // max() over an empty tensor throws, so for empty tails the shape check above is the whole
        // test.
        if (expected.numel() > 0) {
            EXPECT_TRUE(closeTo(tail, expected, 1e-4)) << c.name;
        }
    }
}

TEST(LogMelFeatures, PaddingUsesThePadValue) {
    NemotronASRPreprocessConfig config;
    config.padTo = 1600;
    config.padValue = 0.5f;
    // With pre-emphasis off, the result cannot depend on whether padding is added before or after
    // that filter.
    config.preemph = 0;
    const Tensor padded = logMelFeatures(at::zeros({800}), config);
    const Tensor explicitPad = logMelFeatures(at::cat({at::zeros({800}), at::full({800}, 0.5)}), config);
    EXPECT_TRUE(closeTo(padded, explicitPad, 0));
}

// 100 samples make a single frame, whose mean is itself, so the result must be exactly 0; a NaN
// from a one-value deviation would fail too. The unnormalised run shows that the same audio is not
// near zero to begin with.
TEST(LogMelFeatures, PerFeatureNormalisationOfOneFrameIsZero) {
    NemotronASRPreprocessConfig config;
    config.normalize = "per_feature";
    EXPECT_EQ(logMelFeatures(audio(100), config).abs().max().item<float>(), 0.0f);
    config.normalize = "None";
    EXPECT_GT(logMelFeatures(audio(100), config).abs().max().item<float>(), 1.0f);
}

// A lone sample has no predecessor to subtract. The 800-sample comparison proves that the default
// configuration does apply the filter.
TEST(LogMelFeatures, PreEmphasisIsSkippedWhenZeroOrForOneSample) {
    NemotronASRPreprocessConfig with;
    NemotronASRPreprocessConfig without;
    without.preemph = 0;
    const Tensor one = at::full({1}, 0.7);
    EXPECT_TRUE(closeTo(logMelFeatures(one, with), logMelFeatures(one, without), 0));
    EXPECT_FALSE(closeTo(logMelFeatures(audio(800), with), logMelFeatures(audio(800), without), 1e-3));
}

TEST(LogMelFeatures, KeepsTheInputElementType) {
    const NemotronASRPreprocessConfig config;
    // Both runs start from these already rounded samples, so the comparison leaves out the input's
    // own rounding error.
    const Tensor halfAudio = audio(1600).to(at::kHalf);
    const Tensor half = logMelFeatures(halfAudio, config);
    EXPECT_EQ(half.scalar_type(), at::kHalf);
    // Values up to about 16 in magnitude, rounded to half precision once at the end.
    EXPECT_TRUE(closeTo(half, logMelFeatures(halfAudio.to(at::kFloat), config), 0.02));
    EXPECT_EQ(logMelFeatures(audio(1600).to(at::kDouble), config).scalar_type(), at::kDouble);
}

TEST(AnalysisWindow, NamesSelectWindowsWithoutRegardToCase) {
    const Tensor hann = analysisWindow("hann", 400, 512);
    EXPECT_TRUE(closeTo(analysisWindow("HAMMING", 400, 512), analysisWindow("hamming", 400, 512), 0));
    EXPECT_TRUE(closeTo(analysisWindow("Hanning", 400, 512), hann, 0));
    // An unknown name falls back to the Hann window instead of failing.
    EXPECT_TRUE(closeTo(analysisWindow("kaiser", 400, 512), hann, 0));
    EXPECT_FALSE(closeTo(analysisWindow("hamming", 400, 512), hann, 1e-3));

    // Centred: 56 zeros on each side of 400 values; symmetric, peak 1 in the middle.
    EXPECT_EQ(hann.size(0), 512);
    EXPECT_EQ(hann.slice(0, 0, 56).abs().sum().item<float>(), 0.0f);
    EXPECT_EQ(hann.slice(0, 456).abs().sum().item<float>(), 0.0f);
    // Index 56 is the window's first value after the zeros: 0.54 - 0.46 = 0.08.
    EXPECT_NEAR(analysisWindow("hamming", 400, 512)[56].item<float>(), 0.08f, 1e-6);
    EXPECT_NEAR(analysisWindow("blackman", 5, 5)[2].item<float>(), 1.0f, 1e-6);
    // The symmetric form divides by length - 1: index 1 of 5 gives 2 * 1 / 4 = 0.5, where a
    // periodic window would give 0.4.
    EXPECT_NEAR(analysisWindow("bartlett", 5, 5)[1].item<float>(), 0.5f, 1e-6);
    // Length 1 would make that divisor zero, so the single value must be 1.
    EXPECT_EQ(analysisWindow("hamming", 1, 1)[0].item<float>(), 1.0f);
}

// A centred cut would begin at index 64, where this window is already about 0.2, so a first value
// of 0 tells the two apart.
TEST(AnalysisWindow, LongerThanTheFftKeepsTheFirstValues) {
    const Tensor window = analysisWindow("bartlett", 640, 512);
    EXPECT_EQ(window.size(0), 512);
    EXPECT_EQ(window[0].item<float>(), 0.0f); // no centring: the window's own first value
}

// Rows are the one-sided FFT bins, 512 / 2 + 1 = 257 and 400 / 2 + 1 = 201, and columns are the
// filters. The HTK peak is given a range because a bin need not fall exactly on a triangle's top.
TEST(MelFilterBank, SlaneyFiltersHaveUnitAreaAndHtkFiltersPeakAtOne) {
    const Tensor slaney = melFilterBank(16000, 512, 128, MelScale::slaney, true);
    EXPECT_EQ(slaney.sizes(), (std::vector<std::int64_t>{257, 128}));
    EXPECT_GE(slaney.min().item<float>(), 0.0f);
    const Tensor htk = melFilterBank(16000, 400, 60, MelScale::htk, false);
    EXPECT_EQ(htk.sizes(), (std::vector<std::int64_t>{201, 60}));
    EXPECT_LE(htk.max().item<float>(), 1.0f);
    EXPECT_GT(htk.max().item<float>(), 0.9f);
}

TEST(LanguageIdentifierFeatures, FramesAndReferenceValues) {
    const LanguageIdentifierFeatures features;
    EXPECT_EQ(features(at::zeros({48000})).sizes(), (std::vector<std::int64_t>{1, 301, 60}));
    EXPECT_EQ(features(audio(159)).sizes(), (std::vector<std::int64_t>{1, 1, 60}));

    const Golden& golden = Golden::instance();
    EXPECT_TRUE(closeTo(features(golden["lid.audio"]), golden["lid.features"], 2e-3));
}

TEST(LanguageIdentifierFeatures, DynamicRangeIsEightyDecibels) {
    const LanguageIdentifierFeatures features;
    Tensor samples = at::zeros({16000});
    // slice returns a view, so copy_ writes the 400-sample burst into the silence itself. The
    // silent frames must then be raised to 80 below the loudest value of the whole input.
    samples.slice(0, 8000, 8400).copy_(audio(400));
    const Tensor db = features(samples);
    EXPECT_NEAR((db.max() - db.min()).item<float>(), 80.0f, 1e-3);
    // In pure silence every value sits at the absolute floor of -100, and the range limit changes
    // nothing because the maximum is -100 as well.
    EXPECT_TRUE(closeTo(features(at::zeros({1600})), at::full({1, 11, 60}, -100.0), 0));
}

} // namespace
} // namespace TavikNemotron
