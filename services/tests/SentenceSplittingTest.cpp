/*
 * Checks how a recogniser result is cut into sentences and how those sentences keep their segment
 * numbers while later results revise them. The tests build events from timed words and pass them
 * either to sentencePieces, for the cuts alone, or to segmentEvents, which also numbers the pieces
 * and retracts those that vanish. SegmentState carries the pending sentences and the counters from
 * call to call, so the calls within a test must stay in order.
 */
#include <gtest/gtest.h>

#include "SystemSpeech/SentenceSplitting.hpp"

using namespace TavikServices;

namespace {

// A whole-result event whose words are laid end to end, each over [start, end) samples.
ASREvent whole(const std::vector<TimedText>& words, bool isFinal) {
    // Joining the words makes the text match them exactly, which cutting by word timing depends
    // on.
    std::string text;
    for (const auto& word : words) text += word.text;
    // The range includes any pauses between words. Without words front() and back() would be
    // invalid, so the range stays empty.
    SampleRange range = words.empty() ? SampleRange{} : SampleRange{words.front().range.start, words.back().range.end};
    return ASREvent(0, 0, range, text, isFinal, words);
}

// Words carry the space that follows them, as the recogniser writes them.
const TimedText s1a{"One ", {0, 4000}}, s1b{"two. ", {4000, 8000}};
const TimedText s2a{"Three ", {8000, 12000}}, s2b{"four. ", {12000, 16000}};
const TimedText s3a{"Five ", {16000, 20000}}, s3b{"six.", {20000, 24000}};

// What the numbering tests compare; ranges and finality are checked separately where they matter.
struct Seen {
    std::uint64_t segment, sequence;
    std::string text;
    friend bool operator==(const Seen&, const Seen&) = default;
};

std::vector<Seen> seen(const std::vector<ASREvent>& events) {
    std::vector<Seen> out;
    for (const auto& event : events) out.push_back({event.segment, event.sequence, event.text});
    return out;
}

} // namespace

TEST(SentenceSplittingTest, SegmentNumbersFollowSentencesThroughRevisions) {
    SegmentState state;
    EXPECT_EQ(seen(segmentEvents(whole({s1a, s1b, s2a, s2b}, false), std::nullopt, state)),
              (std::vector<Seen>{{0, 1, "One two. "}, {1, 2, "Three four. "}}));
    // A revision sends the unchanged sentences again under their old segment numbers. The sequence
    // counts every event sent, so these three take 3 to 5.
    EXPECT_EQ(seen(segmentEvents(whole({s1a, s1b, s2a, s2b, s3a, s3b}, false), std::nullopt, state)),
              (std::vector<Seen>{{0, 3, "One two. "}, {1, 4, "Three four. "}, {2, 5, "Five six."}}));
    // Two of three sentences are gone, so segments 1 and 2 are sent with empty text to withdraw
    // them.
    auto shrunk = segmentEvents(whole({s1a, s1b}, false), std::nullopt, state);
    EXPECT_EQ(seen(shrunk), (std::vector<Seen>{{0, 6, "One two. "}, {1, 7, ""}, {2, 8, ""}}));
    EXPECT_EQ(shrunk[2].range, (SampleRange{16000, 24000})); // a retraction keeps the range it takes back
    EXPECT_FALSE(shrunk[2].isFinal);
    // Segments 1 and 2 were already withdrawn and are not retracted a second time.
    EXPECT_EQ(seen(segmentEvents(whole({s1a, s1b}, true), std::nullopt, state)), (std::vector<Seen>{{0, 9, "One two. "}}));
    EXPECT_TRUE(state.pending.empty());
    // Numbers 0 to 2 have been used, retracted ones included, so a new sentence gets 3.
    EXPECT_EQ(seen(segmentEvents(whole({s2a}, false), std::nullopt, state)), (std::vector<Seen>{{3, 10, "Three "}}));
}

TEST(SentenceSplittingTest, FinalisedPendingSentencesAreForgottenNotRetracted) {
    SegmentState state;
    segmentEvents(whole({s1a, s1b, s2a, s2b}, false), std::nullopt, state);
    // Final through 8,000 and the new result starts at 8,000: segment 0 is dropped silently.
    auto next = segmentEvents(whole({s2a, s2b}, false), 8000, state);
    // The sentence keeps number 1, and the sequence goes from 2 to 3 because the dropped segment
    // sent nothing.
    EXPECT_EQ(seen(next), (std::vector<Seen>{{1, 3, "Three four. "}}));
    // Without a finalisation position nothing is pruned: the missing second sentence is retracted.
    SegmentState kept;
    segmentEvents(whole({s1a, s1b, s2a, s2b}, false), std::nullopt, kept);
    // Sentences pair with pending segments by position, so the remaining one takes over number 0
    // and number 1 is withdrawn.
    EXPECT_EQ(seen(segmentEvents(whole({s2a, s2b}, false), std::nullopt, kept)),
              (std::vector<Seen>{{0, 3, "Three four. "}, {1, 4, ""}}));
}

TEST(SentenceSplittingTest, CutsNeedCleanWordTiming) {
    struct Case {
        const char* name;
        std::vector<TimedText> words;
        std::vector<std::string> pieces;
    };
    // The pause is measured from the end of one word to the start of the next: 13,800 - 1,000 =
    // 12,800 cuts, 13,799 - 1,000 = 12,799 does not. In the last two rows a full stop invites a
    // cut, but "Two." starts at 4,000 before "One. " ends at 5,000, or the boundary lies inside
    // one token.
    const Case cases[] = {
        {"pause of 12,800 samples cuts inside a sentence", {{"so ", {0, 1000}}, {"then", {13800, 15000}}}, {"so ", "then"}},
        {"pause of 12,799 samples does not", {{"so ", {0, 1000}}, {"then", {13799, 15000}}}, {"so then"}},
        {"overlapping words do not cut at a sentence end", {{"One. ", {0, 5000}}, {"Two.", {4000, 8000}}}, {"One. Two."}},
        {"boundary inside a word token does not cut", {{"One", {0, 3000}}, {". Two.", {3000, 8000}}}, {"One. Two."}},
    };
    for (const auto& c : cases) {
        std::vector<std::string> texts;
        for (const auto& piece : sentencePieces(whole(c.words, false))) texts.push_back(piece.text);
        EXPECT_EQ(texts, c.pieces) << c.name;
    }

    // Without word timing (or with words that do not spell the text) the whole text is one piece.
    ASREvent untimed(0, 0, SampleRange{0, 16000}, "One two. Three four. ", false, {});
    // Stops the test here if there is no piece, since the next line indexes the first one.
    ASSERT_EQ(sentencePieces(untimed).size(), 1u);
    EXPECT_EQ(sentencePieces(untimed)[0].range, (SampleRange{0, 16000}));
    // These words spell "One Three ", so their timing cannot be matched to the text.
    ASREvent mismatched(0, 0, SampleRange{0, 16000}, "One two. Three four. ", false, {s1a, s2a});
    EXPECT_EQ(sentencePieces(mismatched).size(), 1u);
}

TEST(SentenceSplittingTest, PiecesCarryTheirWordsRangeAndConfidenceRuns) {
    auto event = whole({s1a, s1b, s2a, s2b}, true);
    // The runs do not line up with the words: one covers a whole sentence and two share the next.
    // Each must end up with the piece holding its text, a missing confidence included.
    event.confidenceRuns = {{"One two. ", 0.9}, {"Three ", 0.5}, {"four. ", std::nullopt}};
    auto pieces = sentencePieces(event);
    ASSERT_EQ(pieces.size(), 2u);
    EXPECT_EQ(pieces[1].words, (std::vector<TimedText>{s2a, s2b}));
    EXPECT_EQ(pieces[1].range, (SampleRange{8000, 16000}));
    EXPECT_TRUE(pieces[1].isFinal);
    EXPECT_EQ(pieces[0].confidenceRuns, (std::vector<ConfidenceRun>{{"One two. ", 0.9}}));
    EXPECT_EQ(pieces[1].confidenceRuns, (std::vector<ConfidenceRun>{{"Three ", 0.5}, {"four. ", std::nullopt}}));
}

TEST(SentenceSplittingTest, BlankResultRetractsEverythingPending) {
    SegmentState state;
    segmentEvents(whole({s1a, s1b, s2a, s2b}, false), std::nullopt, state);
    // Whitespace yields no sentence, so this acts like a revision that shrank to nothing, even
    // though it is not final.
    ASREvent blank(0, 0, SampleRange{0, 16000}, "  \n", false, {});
    EXPECT_EQ(seen(segmentEvents(blank, std::nullopt, state)), (std::vector<Seen>{{0, 3, ""}, {1, 4, ""}}));
    EXPECT_TRUE(state.pending.empty());
}
