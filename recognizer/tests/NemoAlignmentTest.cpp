/*
 * Checks how timed tokens are grouped into sentences and joined into one text, how the token lists
 * of two overlapping chunks are merged, and how results, statistics and errors describe
 * themselves. Small helpers build tokens and reduce results to texts or ids, so that a failure
 * prints plain lists. Ids tell the merge tests which chunk a kept token came from, while start and
 * duration decide where the lists meet. The tests share no state and can run in any order.
 */
#include "NemoAlignment.hpp"

#include <gtest/gtest.h>

namespace TavikNemotron {
namespace {

// The end of a token is its start plus its duration, so the default makes a token at 0.5 end at
// 0.58. Merge tests that depend on exact ends pass their own duration.
NemoAlignedToken token(std::int64_t id, std::string text, double start, double duration = 0.08) {
    return {id, std::move(text), start, duration};
}

// Keeps each sentence's text as built, untrimmed, so the expected values show the leading space a
// sentence takes from its first token.
std::vector<std::string> sentenceTexts(const std::vector<NemoAlignedToken>& tokens) {
    std::vector<std::string> out;
    for (const auto& sentence : buildSentences(tokens)) out.push_back(sentence.text);
    return out;
}

// A full stop ends a sentence when the next token starts with a space or when there is no next
// token, which is why " 3", ".", "5" stays one number. The other marks end it whatever follows,
// but just as a token of their own: the "!" in " wh!at" does not split.
TEST(NemoAlignment, SentencesEndAtMarksAndAtFullStopsBeforeASpace) {
    struct Case {
        const char* what;
        std::vector<std::string> pieces;
        std::vector<std::string> sentences;
    };
    const std::vector<Case> cases = {
        {"full stop then a word", {" It", " works", ".", " Next"}, {" It works.", " Next"}},
        {"decimal point", {" 3", ".", "5", " km"}, {" 3.5 km"}},
        {"last token full stop", {" Done", "."}, {" Done."}},
        {"no end mark", {" open", " end"}, {" open end"}},
        {"full-width marks", {"好", "。", "吗", "？", "x"}, {"好。", "吗？", "x"}},
        {"mark inside a token", {" wh!at", " now"}, {" wh!at", " now"}},
        {"empty", {}, {}},
    };
    for (const Case& c : cases) {
        std::vector<NemoAlignedToken> tokens;
        // Starts 0.1 s apart keep the pieces in the order given when tokens are sorted by time.
        // The shared id 1 is harmless because sentences are compared by text.
        for (std::size_t i = 0; i < c.pieces.size(); ++i) tokens.push_back(token(1, c.pieces[i], 0.1 * static_cast<double>(i)));
        EXPECT_EQ(sentenceTexts(tokens), c.sentences) << c.what;
    }
}

// The tokens arrive out of time order. A sentence's text follows the order of arrival, " b" then "
// a" then ".", while its token list is sorted by start.
TEST(NemoAlignment, SentenceTokensAreSortedStablyAndTheResultTrimsOnlyItsEnds) {
    const std::vector<NemoAlignedToken> tokens = {token(1, " b", 0.5), token(2, " a", 0.1), token(3, ".", 0.1),
                                                  token(4, " Next", 1.0), token(5, "!", 1.1)};
    const auto sentences = buildSentences(tokens);
    ASSERT_EQ(sentences.size(), 2u);
    // Ids 2 and 3 both start at 0.1 and must keep their given order; an unstable sort could put
    // the full stop before its word.
    EXPECT_EQ(sentences[0].tokens[0].id, 2);
    EXPECT_EQ(sentences[0].tokens[1].id, 3);
    EXPECT_EQ(sentences[0].tokens[2].id, 1);
    EXPECT_DOUBLE_EQ(sentences[0].start(), 0.1);
    // The end comes from the last token after sorting: " b", 0.5 + 0.08 = 0.58.
    EXPECT_DOUBLE_EQ(sentences[0].end(), 0.58);
    const NemoAlignedResult result = buildAlignedResult(sentences);
    // Joining gives " b a. Next!", and the trim takes just the outer space. The segment below
    // keeps its own leading space, so segments can be joined again without losing word breaks.
    EXPECT_EQ(result.text, "b a. Next!");
    const auto segments = result.segments();
    ASSERT_EQ(segments.size(), 2u);
    EXPECT_EQ(segments[1].text, " Next!");
    EXPECT_DOUBLE_EQ(segments[1].start, 1.0);
    // A sentence without tokens has no first or last one to measure between, so its duration is 0.
    EXPECT_EQ(NemoAlignedSentence("x", {}).duration(), 0.0);
}

std::vector<std::int64_t> ids(const std::vector<NemoAlignedToken>& tokens) {
    std::vector<std::int64_t> out;
    for (const auto& t : tokens) out.push_back(t.id);
    return out;
}

// Covers the ways a merge can end without looking for common tokens: lists that do not overlap are
// joined, an empty side yields the other one, and too little overlap leads to a cut by time.
TEST(NemoAlignment, MergeWithoutOverlapOrWithTooLittleOfItCutsPlainly) {
    const std::vector<NemoAlignedToken> previous = {token(1, "a", 0.0, 1.0), token(2, "b", 1.0, 1.0)};
    const std::vector<NemoAlignedToken> touching = {token(3, "c", 2.0), token(4, "d", 2.5)};
    // The earlier list ends at 1.0 + 1.0 = 2.0, exactly where the later one starts. Touching is
    // not overlapping, so all four tokens stay.
    EXPECT_EQ(ids(mergeChunkTokensByRun(previous, touching, 2.0)), (std::vector<std::int64_t>{1, 2, 3, 4}));
    EXPECT_EQ(ids(mergeChunkTokensByRun({}, touching, 2.0)), (std::vector<std::int64_t>{3, 4}));
    EXPECT_EQ(ids(mergeChunkTokensBySubsequence(previous, {}, 2.0)), (std::vector<std::int64_t>{1, 2}));
    // One token in next's overlap: cut at the midpoint (2.0 + 1.0) / 2 = 1.5.
    const std::vector<NemoAlignedToken> previousShort = {token(1, "a", 0.0, 1.0), token(2, "b", 1.5, 0.5)};
    const std::vector<NemoAlignedToken> single = {token(5, "e", 1.0, 0.5)};
    // Token 2 ends at 2.0, after the cut, and token 5 starts at 1.0, before it, so both go and
    // just token 1 remains.
    EXPECT_EQ(ids(mergeChunkTokensByRun(previousShort, single, 2.0)), (std::vector<std::int64_t>{1}));
    // No matching pair: the same cut, keeping a token that ends exactly at it and one that starts
    // exactly at it.
    const std::vector<NemoAlignedToken> before = {token(1, "a", 0.0, 1.5), token(2, "b", 1.6, 0.4)};
    const std::vector<NemoAlignedToken> after = {token(3, "c", 1.0, 0.5), token(4, "d", 1.5, 0.1)};
    // The cut is again (2.0 + 1.0) / 2 = 1.5. Token 1 ends on it and token 4 starts on it, so both
    // bounds are inclusive; tokens 2 and 3 cross it and are dropped.
    EXPECT_EQ(ids(mergeChunkTokensBySubsequence(before, after, 0.0)), (std::vector<std::int64_t>{1, 4}));
}

TEST(NemoAlignment, TokensMatchWhenTheirStartsDifferByLessThanHalfTheOverlap) {
    const std::vector<NemoAlignedToken> previous = {token(1, "a", 10.0), token(2, "b", 10.5), token(3, "c", 11.0)};
    // The limit is 2.0 / 2 = 1.0 and is exclusive. At 0.99 both pairs match and a, b, c remain. At
    // 1.0 nothing matches, the cut falls at (11.08 + 9.5) / 2 = 10.29, and just token 1, ending at
    // 10.08, survives.
    for (const auto& [shift, merged] : std::vector<std::pair<double, std::size_t>>{{0.99, 3}, {1.0, 1}}) {
        const std::vector<NemoAlignedToken> next = {token(2, "b", 10.5 - shift), token(3, "c", 11.0 - shift)};
        // Matching pairs keep the earlier piece's tokens; without a match the lists are cut at the
        // midpoint.
        EXPECT_EQ(mergeChunkTokensBySubsequence(previous, next, 2.0).size(), merged) << shift;
    }
}

// The bar is half of the earlier chunk's tail, rounded down: 5 / 2 = 2. Half of the later tail
// would be 3 and would refuse the run of two that is accepted here.
TEST(NemoAlignment, ARunOfHalfTheOverlapIsEnoughAndAShorterOneFallsBack) {
    // Overlap tails of 5 (previous) and 6 (next) tokens, all inside the 2 s overlap.
    auto previous = [] {
        std::vector<NemoAlignedToken> t;
        for (std::int64_t i = 0; i < 5; ++i) t.push_back(token(10 + i, "p", 10.0 + 0.2 * static_cast<double>(i)));
        return t;
    };
    std::vector<NemoAlignedToken> next;
    for (std::int64_t i = 0; i < 6; ++i) next.push_back(token(90 + i, "n", 10.2 + 0.2 * static_cast<double>(i)));
    // Two matching pairs in a row: previous 11, 12 with next 0, 1.
    next[0] = token(11, "x", 10.2);
    next[1] = token(12, "x", 10.4);
    const auto merged = mergeChunkTokensByRun(previous(), next, 2.0);
    // Before the run the earlier chunk supplies the tokens, after it the later one does. So 13 and
    // 14 disappear although nothing replaced them by id.
    EXPECT_EQ(ids(merged), (std::vector<std::int64_t>{10, 11, 12, 92, 93, 94, 95}));
    EXPECT_EQ(merged[1].text, "p"); // the earlier piece's token
    // Only one pair: the run merge refuses, the subsequence merge still merges.
    next[1] = token(99, "x", 10.4);
    // A caller of the run merge must be ready for this exception; the subsequence merge is the
    // form that accepts a single pair, here id 11.
    EXPECT_THROW(mergeChunkTokensByRun(previous(), next, 2.0), NemoAlignmentError);
    EXPECT_EQ(ids(mergeChunkTokensBySubsequence(previous(), next, 2.0)), (std::vector<std::int64_t>{10, 11, 99, 92, 93, 94, 95}));
}

TEST(NemoAlignment, OutputDescriptionListsItsFields) {
    // Rates and time are rounded to two decimals, 1.234 to 1.23. An unset language leaves out its
    // line altogether, and the line appears once the field is set.
    STTOutput output{"hi", std::nullopt, std::nullopt, 0, 3, 3, 0, 2.5, 1.234, 0};
    EXPECT_EQ(output.description(), "STTOutput:\n  text: hi\n  prompt_tokens: 0\n  generation_tokens: 3\n  total_tokens: 3\n"
                                    "  prompt_tps: 0.00\n  generation_tps: 2.50\n  total_time: 1.23s\n  peak_memory_usage: 0.00 GB");
    output.language = "en";
    EXPECT_NE(output.description().find("  language: en\n"), std::string::npos);
}

// The prompt rate is computed, 12 / 0.5 = 24.00, but the generation rate is printed as stored: 34
// tokens in 1.5 s would be 22.67, not 27.50. Peak memory keeps the digits it needs with at least
// one decimal, hence 1.25 but 2.0.
TEST(NemoAlignment, GenerationSummaryHasThreeLines) {
    struct Case {
        STTGenerationInfo info;
        std::string summary;
    };
    for (const Case& c : std::vector<Case>{
             {{12, 34, 0.5, 1.5, 27.5, 1.25},
              "Prompt:     12 tokens, 24.00 tokens/s, 0.500s\nGeneration: 34 tokens, 27.50 tokens/s, 1.500s\nPeak Memory Usage: 1.25 GB"},
             // No prefill time: the prompt rate divides by a millisecond.
             {{3, 0, 0.0, 0.0, 0.0, 0.0},
              "Prompt:     3 tokens, 3000.00 tokens/s, 0.000s\nGeneration: 0 tokens, 0.00 tokens/s, 0.000s\nPeak Memory Usage: 0.0 GB"},
             {{0, 7, 0.0004, 2.0, 3.5, 2.0},
              "Prompt:     0 tokens, 0.00 tokens/s, 0.000s\nGeneration: 7 tokens, 3.50 tokens/s, 2.000s\nPeak Memory Usage: 2.0 GB"},
             {{1, 1, 1.0, 1.0, 1.0, 0.1},
              "Prompt:     1 tokens, 1.00 tokens/s, 1.000s\nGeneration: 1 tokens, 1.00 tokens/s, 1.000s\nPeak Memory Usage: 0.1 GB"}}) {
        EXPECT_EQ(c.info.summary(), c.summary);
    }
}

// The prefix comes from the kind and is added to what() alone; message() stays bare, so callers
// can reword an error without stripping text.
TEST(NemoAlignment, GenerationErrorsDescribeThemselvesWithTheirKind) {
    using Kind = STTError::Kind;
    for (const auto& [kind, description] : std::vector<std::pair<Kind, std::string>>{
             {Kind::modelNotInitialized, "Model not initialized: no weights"},
             {Kind::generationFailed, "Generation failed: no weights"},
             {Kind::invalidInput, "Invalid input: no weights"},
             {Kind::audioProcessingFailed, "Audio processing failed: no weights"}}) {
        const STTError error(kind, "no weights");
        EXPECT_EQ(std::string(error.what()), description);
        EXPECT_EQ(error.kind(), kind);
        EXPECT_EQ(error.message(), "no weights");
    }
}

} // namespace
} // namespace TavikNemotron
