#include "NemotronASRStreamSession.hpp"

#include <gtest/gtest.h>

#include "Network/TinyModel.hpp"
#include "NemotronASRModel.hpp"
#include "Network/NemotronASRNetwork.hpp"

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

Tensor arrayOf(const std::vector<float>& samples) {
    return at::from_blob(const_cast<float*>(samples.data()), {static_cast<std::int64_t>(samples.size())}, at::kFloat).clone();
}

std::string textOf(const STTGeneration& event) {
    if (const auto* token = std::get_if<STTGenerationToken>(&event)) return "token:" + token->text;
    if (const auto* output = std::get_if<STTOutput>(&event)) return "result:" + output->text;
    return "info";
}

// Channels on the last axis are averaged before anything else, in a session's steps, in both
// whole-buffer transcriptions and in the event stream alike: each array gives what its mono
// samples give.
TEST(NemotronASRStreamSession, AudioArraysAreAveragedToOneChannel) {
    const auto model = tinyModel(R"(, "max_symbols": 2)");
    const Tensor samples = arrayOf(tone(30000));
    const STTGenerateParameters parameters = model->defaultGenerationParameters();
    // 16-bit samples are averaged as floats.
    EXPECT_EQ(monoSamples(at::tensor(std::vector<std::int64_t>{1, 4, -3, 6}).reshape({2, 2}).to(at::kShort)),
              (std::vector<float>{2.5f, 1.5f}));
    // The louder channel alone gives other text: the cases below tell averaging from picking one.
    ASSERT_NE(model->generate(samples * 2, parameters).segments, model->generate(samples, parameters).segments);

    struct Case {
        const char* shape;
        Tensor audio;
        Tensor mono; // the samples it stands for
    };
    for (const Case& c : std::vector<Case>{{"[S]", samples, samples},
                                           {"[S, 1]", samples.unsqueeze(1), samples},
                                           {"[S, 2]", at::stack({samples * 2, at::zeros_like(samples)}, 1), samples}}) {
        const std::vector<float> mono(c.mono.data_ptr<float>(), c.mono.data_ptr<float>() + c.mono.numel());
        auto reference = model->makeStreamSession(std::nullopt);
        const std::vector<Delta> expectedDeltas{reference->step(std::span(mono).first(20000)),
                                                reference->step(std::span(mono).subspan(20000)), reference->finish()};
        ASSERT_FALSE(reference->text().empty()) << c.shape;
        const STTOutput expected = model->generate(mono, parameters);
        const STTOutput expectedStreamed = model->transcribeStreaming(mono, parameters, 100);
        std::vector<std::string> expectedEvents;
        for (const auto& event : model->generateStream(c.mono)) expectedEvents.push_back(textOf(event));

        auto session = model->makeStreamSession(std::nullopt);
        const std::vector<Delta> deltas{session->step(c.audio.slice(0, 0, 20000)), session->step(c.audio.slice(0, 20000)),
                                        session->finish()};
        EXPECT_EQ(deltas, expectedDeltas) << c.shape;
        const STTOutput output = model->generate(c.audio, parameters);
        EXPECT_EQ(output.text, expected.text) << c.shape;
        EXPECT_EQ(output.segments, expected.segments) << c.shape;
        const STTOutput streamed = model->transcribeStreaming(c.audio, parameters, 100);
        EXPECT_EQ(streamed.text, expectedStreamed.text) << c.shape;
        EXPECT_EQ(streamed.segments, expectedStreamed.segments) << c.shape;
        std::vector<std::string> events;
        for (const auto& event : model->generateStream(c.audio)) events.push_back(textOf(event));
        EXPECT_EQ(events, expectedEvents) << c.shape;
    }
}

// The whole-buffer stream runs the chunk loop once over the audio: one token event per chunk that
// adds text, then one result; the same text as a session fed the same audio.
TEST(NemotronASRStreamSession, WholeBufferStreamYieldsEachChunksTextThenTheResult) {
    const auto model = tinyModel(R"(, "max_symbols": 1)");
    rigJoint(*model, 5); // " di" on every frame
    const std::vector<float> audio = tone(32000); // 2 s
    STTGenerateParameters parameters = model->defaultGenerationParameters();
    parameters.language = "de-DE";
    const std::vector<STTGeneration> events = model->generateStream(arrayOf(audio), parameters);

    auto session = model->makeStreamSession("de-DE");
    const Delta first = session->step(audio); // one whole chunk of 14 frames; the rest waits
    const Delta last = session->finish();
    std::string fourteen = "di";
    for (int i = 1; i < 14; ++i) fourteen += " di";
    ASSERT_EQ(first.text, fourteen);
    ASSERT_FALSE(last.text.empty());

    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(std::get<STTGenerationToken>(events[0]).text, first.text);
    EXPECT_EQ(std::get<STTGenerationToken>(events[1]).text, last.text);
    const STTOutput& result = std::get<STTOutput>(events[2]);
    EXPECT_EQ(result.text, session->text());
    EXPECT_EQ(result.text, first.text + last.text); // no rewrite: the pieces add up to the text
    EXPECT_EQ(result.segments, session->segments());
    EXPECT_EQ(result.language, "de-DE");
    EXPECT_DOUBLE_EQ(result.totalTime, 2.0);
    EXPECT_EQ(result.generationTokens, 0);

    // A joint that answers blank on every frame: no token events, only the result.
    rigJoint(*model, 6);
    const auto quiet = model->generateStream(arrayOf(audio));
    ASSERT_EQ(quiet.size(), 1u);
    EXPECT_EQ(std::get<STTOutput>(quiet[0]).text, "");
}

TEST(NemotronASRStreamSession, UtteranceNormalisingFrontEndsAreRefused) {
    const auto model = tinyModel(R"(, "preprocessor": {"normalize": "per_feature"})");
    EXPECT_THROW(model->makeStreamSession("en-US"), NemotronASRModelError);
}

} // namespace
} // namespace TavikNemotron
