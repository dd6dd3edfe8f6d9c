/*
 * Covers the path from caption text to translation candidates, from the smallest step to the
 * whole. The first tests check how text is recognised as ending in an abbreviation and how it is
 * cut into pieces, then how timed words are sliced to match a cut. The last group feeds whole
 * captions through split_run, which joins them, cuts the result and reports each unit with its
 * sources, words, speakers and state. Offsets are in UTF-8 bytes, while the chunk limit of 96
 * counts grapheme clusters, so the two differ for non-ASCII text.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "translation_units/split_run.hpp"
#include "translation_units/text_segmentation.hpp"

namespace tavik_core {
namespace {

std::string repeat(std::string_view unit, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += unit;
  return out;
}

std::vector<std::string> piece_texts(std::string_view text, const std::vector<Piece>& pieces) {
  std::vector<std::string> out;
  // The second argument of substr is a length, not an end, hence the subtraction.
  for (const Piece& p : pieces) out.emplace_back(text.substr(p.start, p.end - p.start));
  return out;
}

TEST(UnitsAbbreviation, RecognisesTitlesAndInitialsOnly) {
  struct Case {
    std::string_view text;
    bool expected;
  };
  // Case does not matter for titles, but a single initial must be a capital. Trailing space is
  // skipped, even the ideographic U+3000. "U.S." and "etc." give false because they can close a
  // sentence, which is why the text after "U.S. " is cut off in the next test.
  const Case cases[] = {
      {"Dr.", true},          {"I met Mr. ", true},  {"see e.g.", true},  {"at 5 p.m.", true},
      {"PROF.", true},        {"J.", true},          {"U.S.", false},      {"etc.", false},
      {".", false},           {"j.", false},         {"Dr", false},        {"", false},
      {"word Mrs.\u3000", true}, {"St.!", false},
  };
  for (const Case& c : cases) EXPECT_EQ(ends_with_abbreviation(c.text), c.expected) << c.text;
}

TEST(UnitsPieces, SentencesAndCompleteness) {
  struct Case {
    std::string_view text;
    bool ended;
    std::vector<std::string> pieces;
    std::vector<bool> complete;
  };
  const Case cases[] = {
      {"Dr. Smith arrived.", true, {"Dr. Smith arrived."}, {true}},
      {"He lives in the U.S. Then he left.", false, {"He lives in the U.S. ", "Then he left."}, {true, true}},
      {"She said \u201Cstop.\u201D", false, {"She said \u201Cstop.\u201D"}, {true}},
      {"I met Mr.", false, {"I met Mr."}, {false}},
      {"I met Mr.", true, {"I met Mr."}, {true}},
      {"Hello my", false, {"Hello my"}, {false}},
      {"Hello my", true, {"Hello my"}, {true}},
      {"Done. And then", false, {"Done. ", "And then"}, {true, false}},
      {"你好。世界", false, {"你好。", "世界"}, {true, false}},
      {"Why? (Because!) ", false, {"Why? ", "(Because!) "}, {true, true}},
      {"", true, {}, {}},
  };
  for (const Case& c : cases) {
    const auto pieces = cut_pieces(c.text, c.ended, 96);
    EXPECT_EQ(piece_texts(c.text, pieces), c.pieces) << c.text;
    std::vector<bool> complete;
    for (const Piece& p : pieces) complete.push_back(p.complete);
    EXPECT_EQ(complete, c.complete) << c.text;
  }
}

TEST(UnitsPieces, UnterminatedIdeographsAreChunkedAndGrouped) {
  struct Case {
    std::size_t ideographs;
    std::vector<std::size_t> clusters;
  };
  // Chunks hold 96 clusters, and three full ones in a row from the start are merged into 288. So
  // 500 gives 5 full chunks and 20 left over: the first three become 288, the other two stay at
  // 96. With 250 there are only two full chunks, so nothing is merged.
  const Case cases[] = {
      {250, {96, 96, 58}},
      {300, {288, 12}},
      {500, {288, 96, 96, 20}},
      {50, {50}},
  };
  for (const Case& c : cases) {
    const std::string text = repeat("字", c.ideographs);
    const auto pieces = cut_pieces(text, false, 96);
    std::vector<std::size_t> clusters;
    for (const std::string& piece : piece_texts(text, pieces)) clusters.push_back(count_grapheme_clusters(piece));
    EXPECT_EQ(clusters, c.clusters) << c.ideographs;
    for (const Piece& p : pieces) EXPECT_FALSE(p.complete);
  }
}

// Here one cluster is one byte. Nineteen words with their spaces take 95 bytes, so cluster 96 is
// the first letter of word 20, which runs on to byte 99.
TEST(UnitsPieces, EnglishChunksCloseAtTheEndOfAWord) {
  // 30 words of 4 letters and a space: the 96th cluster falls inside the 20th word.
  const std::string text = repeat("abcd ", 30);
  const auto pieces = cut_pieces(text, false, 96);
  ASSERT_EQ(pieces.size(), 2u);
  EXPECT_EQ(pieces[0].start, 0u);
  EXPECT_EQ(pieces[0].end, 99u);  // end of the 20th word; its space starts the next chunk
  EXPECT_EQ(pieces[1].end, text.size());
}

TEST(UnitsPieces, OverlongSentencesAreBoundedInBytes) {
  const std::string text = repeat("字", 25000) + "。";  // 75,003 bytes, complete
  const auto pieces = cut_pieces(text, true, 512);
  ASSERT_FALSE(pieces.empty());
  // Tracks where the last piece ended; each piece must start exactly there, so a gap or an overlap
  // fails the test.
  std::size_t covered = 0;
  for (const Piece& p : pieces) {
    EXPECT_LE(p.end - p.start, kMaxPieceBytes);
    // Even with a full stop and an ended utterance, the parts of a sentence cut for length are not
    // marked complete.
    EXPECT_FALSE(p.complete);
    EXPECT_EQ(p.start, covered);
    covered = p.end;
  }
  EXPECT_EQ(covered, text.size());
}

TEST(UnitsSliceWords, CutsToByteRanges) {
  const std::string text = "Hello world. Bye";
  const std::vector<TimedText> words = {
      {"Hello", {0, 10}}, {" world.", {10, 20}}, {" Bye", {25, 30}}};
  auto first = slice_words(words, text, 0, 12);
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, (std::vector<TimedText>{{"Hello", {0, 10}}, {" world.", {10, 20}}}));
  // Byte 12 is the space at the front of " Bye". The cut starts after it, so the word loses the
  // space but keeps its whole time range.
  auto second = slice_words(words, text, 13, 16);
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, (std::vector<TimedText>{{"Bye", {25, 30}}}));
  EXPECT_FALSE(slice_words(words, text, 2, 12));  // cuts "He" off a word
  EXPECT_FALSE(slice_words(words, "Hello world.  Bye", 0, 12));  // does not spell the text
  const std::vector<TimedText> crossing = {{"Hello", {0, 30}}, {" world.", {10, 20}}, {" Bye", {25, 30}}};
  EXPECT_FALSE(slice_words(crossing, text, 13, 16));  // an earlier word ends after the cut starts
}

struct Captions {
  std::vector<Segment> list;
  std::set<Key> withheld;
  BoundaryMap boundaries;

  // Keys and ordinals count up from 1, so the first caption is Key{1, 1, 1}, which the tests rely
  // on when they write boundaries or withheld keys. The returned reference points into the vector
  // and may dangle after the next add.
  Segment& add(std::string text, std::string locale = "en-US", CaptionPhase phase = CaptionPhase::final) {
    Segment s;
    s.key = Key{1, 1, list.size() + 1};
    s.session = 1;
    s.ordinal = list.size() + 1;
    s.locale = std::move(locale);
    s.text = std::move(text);
    s.text_revision = 1;
    s.phase = phase;
    list.push_back(std::move(s));
    return list.back();
  }
  std::vector<UnitCandidate> split(RunSource source = {}, std::string_view target = "zh-CN") {
    std::vector<const Segment*> run;
    // The loop variable has to be a reference, or the stored pointers would all point at a copy
    // that is gone after each turn.
    for (const Segment& s : list) run.push_back(&s);
    return split_run(run, source, SplitContext{withheld, boundaries, target, 96});
  }
};

std::vector<std::string> texts(const std::vector<UnitCandidate>& candidates) {
  std::vector<std::string> out;
  for (const UnitCandidate& c : candidates) out.push_back(c.content.text);
  return out;
}

TEST(UnitsSplitRun, JoinsCaptionsByLocaleAndBackend) {
  Captions zh;
  zh.add("你好", "zh-CN");
  zh.add("世界。", "zh-CN");
  // The target is changed from the default zh-CN, because captions already in the target language
  // produce no units.
  EXPECT_EQ(texts(zh.split({}, "en-US")), std::vector<std::string>{"你好世界。"});

  Captions en;
  en.add("hello");
  en.add("world.");
  const auto joined = en.split();
  ASSERT_EQ(joined.size(), 1u);
  EXPECT_EQ(joined[0].content.text, "hello world.");
  ASSERT_EQ(joined[0].content.sources.size(), 2u);
  EXPECT_EQ(joined[0].content.sources[0], (TranslationSource{Key{1, 1, 1}, 0, 5, 1}));
  // Ranges count within each caption's own text: "world." is 0 to 6 here although it sits at 6 to
  // 12 in the joined text. The inserted space belongs to no source.
  EXPECT_EQ(joined[0].content.sources[1], (TranslationSource{Key{1, 1, 2}, 0, 6, 1}));

  // With the second flag set, the same captions are joined without a space.
  EXPECT_EQ(texts(en.split({false, true})), std::vector<std::string>{"helloworld."});
}

TEST(UnitsSplitRun, EarlyExitsAndDroppedPieces) {
  Captions same;
  same.add("Hello there.", "en-GB");
  EXPECT_TRUE(same.split({}, "en-US").empty());

  Captions withheld;
  withheld.add("Hello there.");
  withheld.withheld.insert(Key{1, 1, 1});
  EXPECT_TRUE(withheld.split().empty());

  Captions punctuation;
  punctuation.add("Hi. \u2026");
  // The piece holding only an ellipsis is dropped, and the unit loses the space after "Hi.".
  EXPECT_EQ(texts(punctuation.split({true, false})), std::vector<std::string>{"Hi."});
}

TEST(UnitsSplitRun, CompletenessAndConfirmation) {
  Captions open;
  open.add("I met Mr.", "en-US", CaptionPhase::partial);
  auto units = open.split();
  ASSERT_EQ(units.size(), 1u);
  EXPECT_FALSE(units[0].complete);
  EXPECT_FALSE(units[0].confirmed);

  // A boundary record for the current revision ends the utterance and confirms the text.
  open.boundaries[Key{1, 1, 1}] = BoundaryRecord{1, 9, true};
  units = open.split();
  ASSERT_EQ(units.size(), 1u);
  EXPECT_TRUE(units[0].complete);
  EXPECT_TRUE(units[0].confirmed);

  // A record for an older revision does not count.
  open.boundaries[Key{1, 1, 1}] = BoundaryRecord{0, 9, true};
  EXPECT_FALSE(open.split()[0].complete);

  // A stopped source ends the utterance; the partial caption is still unconfirmed.
  units = open.split({true, false});
  EXPECT_TRUE(units[0].complete);
  EXPECT_FALSE(units[0].confirmed);
}

TEST(UnitsSplitRun, WordsAndSpeakersFollowTheCut) {
  Captions c;
  Segment& s = c.add("Hi there. Bye");
  s.words = {{"Hi", {0, 5}}, {" there.", {5, 10}}, {" Bye", {12, 20}}};
  s.speakers = {{"A", {0, 10}}, {"B", {11, 20}}};
  const auto units = c.split();
  ASSERT_EQ(units.size(), 2u);
  EXPECT_EQ(units[0].content.words, (std::vector<TimedText>{{"Hi", {0, 5}}, {" there.", {5, 10}}}));
  EXPECT_EQ(units[0].content.speakers, (std::vector<SpeakerSpan>{{"A", {0, 10}}}));
  EXPECT_EQ(units[1].content.words, (std::vector<TimedText>{{"Bye", {12, 20}}}));
  // Speaker B keeps its range from 11 although the word only starts at 12, so spans are assigned
  // to a unit without being trimmed to its words.
  EXPECT_EQ(units[1].content.speakers, (std::vector<SpeakerSpan>{{"B", {11, 20}}}));

  s.words = {{"Hi", {0, 5}}, {" there", {5, 10}}, {" Bye", {12, 20}}};  // misses a "."
  // The missing full stop lies in the first sentence, yet both units lose their words and
  // speakers, because the words must spell the whole caption.
  for (const UnitCandidate& u : c.split()) {
    EXPECT_TRUE(u.content.words.empty());
    EXPECT_TRUE(u.content.speakers.empty());
  }
}

}  // namespace
}  // namespace tavik_core
