/*
 * Builds speech results by hand, converts them to ASR events and checks the sample positions,
 * words, confidence and observer data that come out. Most tests make a result with the transcript
 * helper, pick a timeline of origin and pushed sample count at 16 kHz, and pass both to eventOf.
 * Some change the result before conversion, by shortening its range or removing a run's time, to
 * see which parts of the event survive. The shared clock is not advanced here, so the tests do not
 * depend on their order.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "ServiceTestSupport.hpp"
#include "SpeechTestSupport.hpp"
#include "SystemSpeech/TranscriberEvents.hpp"

using namespace TavikServices;
using namespace TavikServices::testing;

namespace {

// Virtual time stands still at 42 s unless advanced, which lets observedAt be compared with an
// exact value.
const auto uptime = std::make_shared<tavik::platform::VirtualClock>(tavik::platform::Instant::fromSeconds(42));

// Tests that pass no observer hand over an empty one, so conversion must also work without it.
ASREvent eventOf(const speech::TranscriptResult& result, SessionTimeline timeline, const SystemSpeechObserver& observe = {}) {
    return transcriberEvent(result, 0, 0, timeline, observe, uptime);
}

} // namespace

TEST(TranscriberEventsTest, SampleIndexMapsOnlyTimesInsideThePushedAudio) {
    const SessionTimeline timeline{1000, 16000};
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        double seconds;
        std::optional<std::uint64_t> position;
    };
    // Half a sample rounds up: 0.5 / 16000 s is 0.5 samples, giving 1000 + 1 = 1001. The end still
    // counts as inside, 1.0 s giving 1000 + 16000 = 17000, but 16,001 samples is one past it and
    // has no position.
    const Case cases[] = {
        {0.0, 1000},      {-0.0, 1000},        {0.5 / 16000, 1001}, {1.0, 17000},
        {16001.0 / 16000, std::nullopt},        {-0.001, std::nullopt}, {nan, std::nullopt},
        {INFINITY, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(sampleIndex(c.seconds, timeline), c.position) << c.seconds;
    // 0.5 s is 8,000 samples and inside the pushed audio, but the origin lies 100 below the 64-bit
    // maximum. The sum would wrap to a small number, so no position is expected.
    EXPECT_EQ(sampleIndex(0.5, SessionTimeline{UINT64_MAX - 100, 16000}), std::nullopt);
}

TEST(TranscriberEventsTest, PositionsAreClampedToThePushedAudioAndBadTimesFail) {
    // 1 s pushed at origin 16,000: a result reaching to 3 s ends at 32,000, one starting at 2 s starts there too.
    auto late = eventOf(transcript({{"hello", 0.5, 3.0}}, false), SessionTimeline{16000, 16000});
    EXPECT_EQ(late.range, (SampleRange{24000, 32000}));
    auto beyond = eventOf(transcript({{"hi", 2.0, 3.0}}, false), SessionTimeline{16000, 16000});
    EXPECT_EQ(beyond.range, (SampleRange{32000, 32000}));

    struct Case {
        const char* name;
        speech::MediaTimeRange range;
        SessionTimeline timeline;
        std::string error;
    };
    // The second number of a range is its duration: start 0.5 with duration -0.25 ends at 0.25,
    // before it starts. In the last row time zero is valid, but origin plus one pushed sample
    // passes the 64-bit maximum.
    const Case cases[] = {
        {"negative start", {-1.0, 1.0}, {0, 16000}, "speech_timestamp: PocketSphinx returned an invalid timestamp"},
        {"not a number", {std::nan(""), 1.0}, {0, 16000}, "speech_timestamp: PocketSphinx returned an invalid timestamp"},
        {"reversed", {0.5, -0.25}, {0, 16000}, "speech_timestamp: PocketSphinx returned a reversed range"},
        {"clock overflow", {0, 0}, {UINT64_MAX, 1}, "audio_clock: Audio sample clock overflow"},
    };
    for (const auto& c : cases) {
        speech::TranscriptResult result;
        result.range = c.range;
        result.runs.push_back({"x", std::nullopt, std::nullopt});
        EXPECT_EQ(serviceErrorOf([&] { eventOf(result, c.timeline); }).description(), c.error) << c.name;
    }
}

TEST(TranscriberEventsTest, WordsAreAllOrNothingAndConfidenceIsTheMeanOfFiniteValues) {
    const SessionTimeline timeline{0, 48000};
    auto good = eventOf(transcript({{"hello", 0.0, 0.5, 0.8}, {" world", 0.5, 1.0, 0.6}}, true), timeline);
    EXPECT_EQ(good.text, "hello world");
    EXPECT_EQ(good.words, (std::vector<TimedText>{{"hello", {0, 8000}}, {" world", {8000, 16000}}}));
    ASSERT_TRUE(good.confidence);
    EXPECT_DOUBLE_EQ(*good.confidence, 0.7);

    // A word ending after the result's end empties the words; text, range and confidence stay.
    auto spill = transcript({{"hello", 0.0, 0.5}, {" world", 0.5, 1.0}}, false);
    spill.range.duration = 0.75;
    auto spilled = eventOf(spill, timeline);
    EXPECT_TRUE(spilled.words.empty());
    EXPECT_EQ(spilled.text, "hello world");
    EXPECT_EQ(spilled.range, (SampleRange{0, 12000}));

    // A stretch without time range: no words. A NaN confidence is listed but left out of the mean.
    auto untimed = transcript({{"hello", 0.0, 0.5, std::nan("")}, {" there", 0.5, 1.0, std::nullopt}}, false);
    untimed.runs[1].timeRange.reset();
    auto event = eventOf(untimed, timeline);
    EXPECT_TRUE(event.words.empty());
    EXPECT_EQ(event.confidenceRuns, (std::vector<ConfidenceRun>{{"hello", std::nullopt}, {" there", std::nullopt}}));
    // No run has a finite confidence, so the mean is absent instead of zero.
    EXPECT_EQ(event.confidence, std::nullopt);

    auto bare = eventOf(speech::TranscriptResult{}, timeline);
    EXPECT_TRUE(bare.words.empty() && bare.confidenceRuns.empty() && bare.text.empty());
}

TEST(TranscriberEventsTest, ObserverSeesEveryRunWithItsAttributes) {
    std::vector<SystemSpeechObservation> seen;
    auto event = eventOf(transcript({{"hi", 0.0, 0.25, 0.5}}, true), SessionTimeline{100, 16000},
                         [&](const SystemSpeechObservation& observation) { seen.push_back(observation); });
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].text, "hi");
    EXPECT_EQ(seen[0].range, event.range);
    EXPECT_TRUE(seen[0].isFinal);
    EXPECT_DOUBLE_EQ(seen[0].observedAt, 42);
    ASSERT_EQ(seen[0].runs.size(), 1u);
    // 0.25 s is 4,000 samples, so the run covers 100 to 4,100, counted from the timeline's origin.
    EXPECT_EQ(seen[0].runs[0].range, (SampleRange{100, 4100}));
    EXPECT_EQ(seen[0].runs[0].attributes, "time=0.00+0.25 confidence=0.50");
}
