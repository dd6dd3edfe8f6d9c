/*
 * Feeds speech probabilities, one per 512-sample chunk, to the segment detector and the
 * voiced-speech history and checks the positions they report. Each update takes the probabilities
 * with the sample position of the first one, and the detector carries runs and event numbers from
 * one update to the next.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Auxiliary/SpeechSegments.hpp"

namespace TavikServices {
namespace {

// "onset 1 start=0 through=2048 safe=0", "end 2 end=q ...", "mark 1 through=2048 safe=512".
std::string describe(const AuxiliaryEvent::SpeechSegment& e) {
    std::string kind = e.start ? "onset" : e.end ? "end" : "mark";
    std::string text = kind + " " + std::to_string(e.sequence);
    if (e.start) text += " start=" + std::to_string(*e.start);
    if (e.end) text += " end=" + std::to_string(*e.end);
    return text + " through=" + std::to_string(e.through) + " safe=" + std::to_string(e.safeThrough);
}

std::vector<std::string> describe(const std::vector<AuxiliaryEvent::SpeechSegment>& events) {
    std::vector<std::string> out;
    for (const auto& e : events) out.push_back(describe(e));
    return out;
}

std::vector<float> repeated(float p, std::size_t count) { return std::vector<float>(count, p); }

// The start is the first loud chunk less 3 x 512 = 1,536 samples, held at 0: 10,000 gives 8,464. A
// mark's safe position lies the same distance behind the audio seen, or behind a loud run still
// being counted: in the second case that run begins at 2,048, giving 512.
TEST(SpeechSegments, OnsetNeedsFourLoudChunksAndStartsThreeChunksEarly) {
    struct Case {
        const char* name;
        std::vector<float> probabilities;
        std::uint64_t start;
        std::vector<std::string> events;
    };
    const Case cases[] = {
        {"four loud chunks", {0.9f, 0.9f, 0.9f, 0.9f}, 0,
         {"onset 1 start=0 through=2048 safe=0", "mark 1 through=2048 safe=512"}},
        {"a 0.5 breaks the run", {0.9f, 0.9f, 0.9f, 0.5f, 0.9f}, 0, {"mark 0 through=2560 safe=512"}},
        {"pre-roll from 10,000", {0.9f, 0.9f, 0.9f, 0.9f}, 10'000,
         {"onset 1 start=8464 through=12048 safe=8464", "mark 1 through=12048 safe=10512"}},
        {"nothing", {}, 4096, {"mark 0 through=4096 safe=2560"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SpeechSegments segments;
        EXPECT_EQ(describe(segments.update(c.probabilities, c.start)), c.events);
    }
}

TEST(SpeechSegments, SpeechEndsAfterAQuietRunOf600Milliseconds) {
    SpeechSegments segments;
    segments.update(repeated(0.9f, 4), 0); // active from here
    const std::uint64_t q = 2048;
    // 18 quiet chunks end nothing; the 19th (ending at q + 9,728) ends the speech at q.
    auto events = segments.update(repeated(0.1f, 18), q);
    EXPECT_EQ(describe(events), (std::vector<std::string>{"mark 1 through=11264 safe=9728"}));
    // 18 x 512 samples are 576 ms and 19 x 512 are 608 ms, the first total past 600. The end is
    // placed where the quiet run began, not where it was recognised.
    events = segments.update({0.1f}, q + 18 * 512);
    EXPECT_EQ(describe(events).front(), "end 2 end=2048 through=11776 safe=11776");
    // The next onset is numbered 3.
    events = segments.update(repeated(0.9f, 4), 20'000);
    EXPECT_EQ(describe(events).front(), "onset 3 start=18464 through=22048 safe=18464");
}

TEST(SpeechSegments, MiddleProbabilitiesNeitherStartNorBreakAQuietRun) {
    auto quietRunWith = [](float middle) {
        SpeechSegments segments;
        segments.update(repeated(0.9f, 4), 0);
        auto chunks = repeated(0.1f, 19);
        chunks[5] = middle;
        return describe(segments.update(chunks, 2048)).front();
    };
    EXPECT_EQ(quietRunWith(0.45f), "end 2 end=2048 through=11776 safe=11776");
    // A loud chunk restarts the count: no end within these 19 chunks.
    EXPECT_EQ(quietRunWith(0.6f).rfind("mark 1", 0), 0u);
}

TEST(SpeechHistory, KeepsTheVoicedChunksOfTheLastThreeSeconds) {
    SpeechHistory history;
    std::vector<float> fourSeconds(125, 0.9f); // 125 chunks = 64,000 samples
    fourSeconds[124] = 0.2f;
    // The return value is the end of the last voiced chunk, 63,488, as the final one at 0.2 does
    // not count.
    EXPECT_EQ(history.update(fourSeconds, 0), 124u * 512);
    for (const auto& r : history.voiced()) EXPECT_GT(r.end, 16'000u);
    // Chunks 31 ([15,872, 16,384)) to 92 whole, and 384 samples of chunk 93.
    EXPECT_EQ(history.voicedSamples(0, 48'000), 62u * 512 + 384);
    // 128 samples from chunk 93 and 128 from chunk 94.
    EXPECT_EQ(history.voicedSamples(48'000, 48'256), 256u);
    EXPECT_EQ(history.update({0.1f, 0.2f}, 64'000), std::nullopt);
}

} // namespace
} // namespace TavikServices
