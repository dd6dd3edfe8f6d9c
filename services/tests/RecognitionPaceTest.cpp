// The pace of one recogniser as data: observations of what it was handed, what it skipped and when
// it waited, and the verdicts and resume points they lead to.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Runtime/RecognitionPace.hpp"

namespace TavikServices {
namespace {

using tavik::platform::Instant;

constexpr std::uint64_t second = 16000;

// One observation at `at` seconds: handed through `cursor` of `captured` seconds of audio, a skip
// from `cursor` to `captured`, or a wait for audio.
struct Step {
    enum Kind { handed, skipped, waiting } kind;
    double at = 0;
    double cursor = 0;
    double captured = 0;
};

Step handed(double at, double cursor, double captured) { return {Step::handed, at, cursor, captured}; }
Step skipped(double from, double to) { return {Step::skipped, 0, from, to}; }
Step waiting() { return {Step::waiting}; }

std::uint64_t samples(double seconds) { return static_cast<std::uint64_t>(seconds * second); }

TEST(RecognitionPace, ABacklogThatKeepsGrowingForAMinuteIsSlowerThanTheSpeech) {
    struct Case {
        const char* name;
        std::vector<Step> steps;
        bool slower;
    };
    const Case cases[] = {
        {"twice slower for 61 s", {handed(0, 0, 0), handed(4, 2, 4.1), handed(40, 20, 40), handed(64.1, 32, 64.1)}, true},
        {"twice slower for 59 s", {handed(4, 2, 4.1), handed(63, 31.5, 63)}, false},
        {"a backlog within 2 s is no backlog", {handed(0, 0, 2), handed(70, 68, 70)}, false},
        {"behind, but catching up", {handed(4, 1, 4), handed(40, 37.5, 40), handed(80, 77, 80)}, false},
        {"a skip is no catching up", {handed(4, 1, 4), handed(40, 20, 40), skipped(20, 38), handed(70, 39, 70)}, true},
        {"waiting for audio ends the verdict",
         {handed(4, 2, 4.1), handed(64.1, 32, 64.1), waiting(), handed(70, 69, 70)}, false},
        {"a live jump keeps the verdict", {handed(4, 2, 4.1), handed(64.1, 32, 64.1), skipped(32, 64.1), handed(64.2, 64.2, 64.2)}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RecognitionPace pace;
        for (const Step& step : c.steps) {
            if (step.kind == Step::handed)
                pace.handed(Instant::fromSeconds(step.at), samples(step.cursor), samples(step.captured));
            else if (step.kind == Step::skipped)
                pace.skipped(samples(step.cursor), samples(step.captured));
            else
                pace.waiting();
        }
        EXPECT_EQ(pace.slowerThanSpeech(), c.slower);
    }
}

TEST(RecognitionPace, ASkipGoesOnInWhatTheHistoryHoldsUntilTheRecogniserIsKnownToBeSlower) {
    RecognitionPace pace;
    EXPECT_EQ(pace.resumeAt(SampleRange{10 * second, 40 * second}), 12 * second);
    EXPECT_EQ(pace.resumeAt(SampleRange{10 * second, 11 * second}), 11 * second); // less than the lead is held
    pace.handed(Instant::fromSeconds(4), 2 * second, 4 * second + 1600);
    pace.handed(Instant::fromSeconds(64.1), 32 * second, samples(64.1));
    ASSERT_TRUE(pace.slowerThanSpeech());
    EXPECT_EQ(pace.resumeAt(SampleRange{34 * second, samples(64.1)}), samples(64.1));
}

} // namespace
} // namespace TavikServices
