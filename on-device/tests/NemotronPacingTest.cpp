// The on-device session's pacing rules as data: when an utterance ends, and when the second pass
// may take a step between the live steps.
#include <gtest/gtest.h>

#include <vector>

#include "Recognition/NemotronPacing.hpp"

namespace TavikOnDevice {
namespace {

TEST(NemotronPacing, AnUtteranceEndsAfterAPauseShorterAfterASentenceOrAtItsLongest) {
    struct Case {
        // Silence and length are counts of samples: 19200 for 1.2 s means 16000 samples a second.
        std::uint64_t silence;
        std::uint64_t length;
        bool sentenceEnded;
        bool ends;
    };
    // Each limit is tried one sample below and exactly on it, so the limits are inclusive. 9600
    // samples of silence end an utterance only after a sentence, and 320000 samples, 20 * 16000,
    // end it with no silence at all.
    const Case cases[] = {
        {19199, 40000, false, false}, {19200, 40000, false, true},  // a pause of 1.2 s
        {9599, 40000, true, false},   {9600, 40000, true, true},    // 0.6 s after a sentence
        {9600, 40000, false, false},  {0, 319999, false, false},    {0, 320000, false, true}, // 20 s of speech
    };
    for (const Case& c : cases)
        EXPECT_EQ(UtteranceEnd::reached(c.silence, c.length, c.sentenceEnded), c.ends)
            << c.silence << " " << c.length << " " << c.sentenceEnded;
}

TEST(NemotronPacing, TheSecondPassStepsOncePerStretchOfLiveAudioNeverAtAClose) {
    using Step = SecondPassPacing::LiveStep;
    struct Live {
        std::uint64_t samples;
        Step step;
        bool grants;
    };
    struct Case {
        const char* name;
        std::vector<Live> steps;
    };
    // In the first case 3200 + 3200 = 6400 is still short, and the third step brings 9600 and the
    // grant. In the last case 6000 + 1600 would pass 6720, but the close sets the count to zero,
    // and 3200 + 3520 then reaches it exactly.
    const Case cases[] = {
        {"a grant after 6,720 samples, at a decoded chunk",
         {{3200, Step::decodedAChunk, false}, {3200, Step::withinAChunk, false}, {3200, Step::decodedAChunk, true},
          {3200, Step::decodedAChunk, false}}},
        {"between utterances too", {{6720, Step::betweenUtterances, true}}},
        {"inside a chunk it waits for the chunk", {{8000, Step::withinAChunk, false}, {1600, Step::decodedAChunk, true}}},
        {"a close starts the count over", {{6000, Step::decodedAChunk, false}, {1600, Step::closedAnUtterance, false},
                                           {3200, Step::decodedAChunk, false}, {3520, Step::decodedAChunk, true}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SecondPassPacing pacing;
        for (const Live& live : c.steps) {
            EXPECT_EQ(pacing.live(live.samples, live.step), live.grants);
            EXPECT_EQ(pacing.mayStep(), live.grants);
            // Uses up a grant, so the next step starts without one. Where nothing was granted, the
            // samples counted so far stay.
            pacing.stepped();
        }
    }
}

TEST(NemotronPacing, AWaitingPushOrAFinishLetsEveryStepGoAndAnUnusedGrantEndsAtAClose) {
    SecondPassPacing pacing;
    EXPECT_FALSE(pacing.mayStep());
    pacing.pushWaits(true);
    EXPECT_TRUE(pacing.mayStep());
    // While a push waits, taking a step does not use up the permission.
    pacing.stepped();
    EXPECT_TRUE(pacing.mayStep());
    pacing.pushWaits(false);
    EXPECT_FALSE(pacing.mayStep());
    ASSERT_TRUE(pacing.live(6720, SecondPassPacing::LiveStep::betweenUtterances));
    // The grant just given was not used, and the close takes it back.
    pacing.live(1600, SecondPassPacing::LiveStep::closedAnUtterance);
    EXPECT_FALSE(pacing.mayStep());
    pacing.finish();
    EXPECT_TRUE(pacing.mayStep());
    // The limit lies between these two values: 4 does not hold a push, 5 does.
    EXPECT_FALSE(SecondPassPacing::holdsPush(4));
    EXPECT_TRUE(SecondPassPacing::holdsPush(5));
}

} // namespace
} // namespace TavikOnDevice
