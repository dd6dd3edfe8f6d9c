#include "NemotronASRStreamSession.hpp"

#include <gtest/gtest.h>

#include "Network/TinyModel.hpp"

namespace TavikNemotron {
namespace {

using namespace testing;

using Delta = NemotronASRStreamSession::Delta;

std::vector<float> tone(std::size_t count) {
    std::vector<float> samples(count);
    for (std::size_t i = 0; i < count; ++i) samples[i] = 0.1f * static_cast<float>(std::sin(0.05 * static_cast<double>(i)));
    return samples;
}

TEST(NemotronASRStreamSession, ChunkSizesInEncoderFrames) {
    const NemotronASRPreprocessConfig preprocess;
    const std::vector<std::pair<std::int64_t, std::int64_t>> cases = {{80, 1}, {160, 2}, {320, 4}, {560, 7}, {1120, 14},
                                                                      {40, 1}, {120, 2}, {0, 1}};
    for (const auto& [ms, frames] : cases) EXPECT_EQ(chunkFramesFor(preprocess, 8, ms), frames) << ms;
    const auto model = tinyModel();
    EXPECT_EQ(model->makeStreamSession("en-US", 560)->chunkFrames(), 7);
    EXPECT_FALSE(model->makeStreamSession("en-US")->chunkFrames());
}

TEST(NemotronASRStreamSession, RiggedTokenOnEveryFrameGivesTimedIdsAndDeltas) {
    const auto model = tinyModel(R"(, "max_symbols": 1)");
    rigJoint(*model, 1);
    auto session = model->makeStreamSession("en-US", 560);
    const std::vector<float> audio = tone(20000);

    // Fewer samples than half an analysis window: nothing decoded, the samples wait.
    EXPECT_EQ(session->step(std::span(audio).first(255)), Delta{});
    EXPECT_EQ(session->consumedFrames(), 0);

    // 20,000 samples give 124 whole frames: two chunks of 56 feature frames, 14 encoder frames.
    const Delta first = session->step(std::span(audio).subspan(255));
    EXPECT_EQ(session->consumedFrames(), 112);
    EXPECT_EQ(session->emittedFrames(), 14);
    EXPECT_EQ(first.tokenIds, std::vector<std::int64_t>(14, 1));
    EXPECT_EQ(first.text.substr(0, 6), "la la ");
    for (std::size_t t = 0; t < session->alignedTokens().size(); ++t) {
        EXPECT_DOUBLE_EQ(session->alignedTokens()[t].start, 0.08 * static_cast<double>(t));
        EXPECT_DOUBLE_EQ(session->alignedTokens()[t].duration, 0.08);
    }

    // The final call encodes the short rest: 14 feature frames → 5 subsampled, 3 of them new.
    const Delta last = session->finish();
    EXPECT_EQ(last.tokenIds, std::vector<std::int64_t>(3, 1));
    EXPECT_EQ(last.text, " la la la");
    EXPECT_EQ(session->emittedFrames(), 17);
    EXPECT_TRUE(session->isFinished());
    EXPECT_EQ(session->text().size(), 17u * 3 - 1);
    EXPECT_EQ(session->tokens().size(), 17u);
    EXPECT_EQ(session->segments().size(), 1u);

    EXPECT_EQ(session->step(audio), Delta{});
    EXPECT_EQ(session->finish(), Delta{});
    EXPECT_EQ(session->tokens().size(), 17u);
}

TEST(NemotronASRStreamSession, DefaultChunkDecodesFourteenFramesAtATime) {
    const auto model = tinyModel(R"(, "max_symbols": 1)");
    rigJoint(*model, 5);
    auto session = model->makeStreamSession(std::nullopt);
    const std::vector<float> audio = tone(40000);
    EXPECT_EQ(session->step(std::span(audio).first(20000)).tokenIds.size(), 14u);
    EXPECT_EQ(session->step(std::span(audio).subspan(20000)).tokenIds.size(), 14u);
    // The third new frame of the second chunk.
    EXPECT_DOUBLE_EQ(session->alignedTokens().at(16).start, 0.08 * (14 + 2));
    EXPECT_DOUBLE_EQ(session->alignedTokens().at(16).start, 1.28);
}

TEST(NemotronASRStreamSession, SpecialTokensAndEmptySessionsGiveNoText) {
    const auto model = tinyModel(R"(, "max_symbols": 1)");
    rigJoint(*model, 3); // "<en-US>"
    auto session = model->makeStreamSession("en-US", 80);
    EXPECT_EQ(session->step(tone(4000)), Delta{});
    EXPECT_EQ(session->finish(), Delta{});
    EXPECT_TRUE(session->alignedTokens().empty());

    auto empty = model->makeStreamSession("en-US", 80);
    EXPECT_EQ(empty->finish(), Delta{});
    EXPECT_TRUE(empty->isFinished());
}

TEST(NemotronASRStreamSession, StreamingAndWholeBufferFormsAgree) {
    const auto model = tinyModel(R"(, "max_symbols": 2)");
    const std::vector<float> audio = tone(30000);
    std::string streamed;
    const STTOutput output = model->transcribeStreaming(audio, model->defaultGenerationParameters(), 100,
                                                        [&](const std::string& delta) { streamed += delta; });
    auto session = model->makeStreamSession(std::nullopt);
    session->step(audio);
    session->finish();
    EXPECT_EQ(output.text, std::string(session->text()));
    EXPECT_EQ(output.generationTokens, static_cast<std::int64_t>(session->tokens().size()));
    EXPECT_EQ(streamed, output.text); // no rewrite: the deltas add up to the text
}

TEST(NemotronASRStreamSession, UtteranceNormalisingFrontEndsAreRefused) {
    const auto model = tinyModel(R"(, "preprocessor": {"normalize": "per_feature"})");
    EXPECT_THROW(model->makeStreamSession("en-US"), NemotronASRModelError);
}

} // namespace
} // namespace TavikNemotron
