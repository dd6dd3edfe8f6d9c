/*
 * Checks how caption units are joined into flowing text and how paragraph groups keep their ids
 * across updates. The first tests build a flow directly from units and compare its text,
 * fragments, runs and blocks; the last one feeds successive unit lists to one source flow and
 * compares the group ids. Small helpers build units with plain runs, so each expectation depends
 * on text and paragraph starts alone.
 */
#include <gtest/gtest.h>

#include "caption_flow/flow_text.hpp"

namespace tavik_app::caption_flow {
namespace {

DisplayRun run(std::string text) { return DisplayRun{std::move(text), std::nullopt, std::nullopt}; }

UnitText unit(std::uint64_t ordinal, std::string original, bool starts_paragraph = false) {
  UnitText u;
  u.original = {run(std::move(original))};
  u.ordinal = ordinal;
  u.starts_paragraph = starts_paragraph;
  return u;
}

std::string joined(const std::string& a, const std::string& b) {
  // Neither unit starts a paragraph, so whatever stands between the two texts is the separator
  // under test.
  return FlowText::from_units(0, {unit(1, a), unit(2, b)}, kOriginalMode).document.text;
}

TEST(CaptionFlow, SeparatorsBetweenUnits) {
  // A space is expected between Latin or Hangul words, but not where Han or kana touches the join,
  // before a closing mark, after an opening bracket, or where either side already brings white
  // space, the ideographic space included.
  const std::pair<std::pair<const char*, const char*>, const char*> cases[] = {
      {{"Hello", "world"}, "Hello world"},
      {{"你好", "世界"}, "你好世界"},
      {{"こんにちは", "世界"}, "こんにちは世界"},
      {{"Hello", "世界"}, "Hello世界"},
      {{"世界", "Hello"}, "世界Hello"},
      {{"안녕하세요", "반갑습니다"}, "안녕하세요 반갑습니다"},
      {{"Hello", ","}, "Hello,"},
      {{"Hello", "."}, "Hello."},
      {{"Hello", "%"}, "Hello%"},
      {{"(", "a"}, "(a"},
      {{"「", "a"}, "「a"},
      {{"end.", "Next"}, "end. Next"},
      {{"a ", "b"}, "a b"},
      {{"a\t", "b"}, "a\tb"},
      {{"a", "\u3000b"}, "a\u3000b"},
      {{"a", "！"}, "a！"},
      {{"a", "＠"}, "a ＠"},  // a fullwidth form that is not a closing mark
  };
  for (const auto& [pair, expected] : cases) {
    EXPECT_EQ(joined(pair.first, pair.second), expected) << pair.first << "|" << pair.second;
  }
}

TEST(CaptionFlow, FragmentsRunsAndBlocks) {
  const auto hello = FlowText::from_units(3, {unit(1, "Hello"), unit(2, "world")}, kOriginalMode);
  // Each key reads source, ordinal, kind. The space at byte 5 has a run of its own but lies in no
  // fragment, while the block spans all 11 bytes.
  EXPECT_EQ(hello.document.fragments,
            (std::vector<selection::TextFragment>{{{3, 1, 0}, 0, 5}, {{3, 2, 0}, 6, 11}}));
  EXPECT_EQ(hello.runs, (std::vector<DisplayRun>{run("Hello"), run(" "), run("world")}));
  EXPECT_EQ(hello.document.blocks, (std::vector<selection::ByteRange>{{0, 11}}));

  const auto abc = FlowText::from_units(0, {unit(1, "a", true), unit(2, "b"), unit(3, "c", true)}, kOriginalMode);
  EXPECT_EQ(abc.document.text, "a b\nc");
  // The line feed at byte 3 separates the blocks and belongs to neither.
  EXPECT_EQ(abc.document.blocks, (std::vector<selection::ByteRange>{{0, 3}, {4, 5}}));
  EXPECT_EQ(abc.runs, (std::vector<DisplayRun>{run("a"), run(" "), run("b"), run("\n"), run("c")}));

  // An empty unit's paragraph start passes to the next unit with text.
  UnitText empty = unit(2, "", true);
  const auto skipped = FlowText::from_units(0, {unit(1, "a"), empty, unit(3, "c")}, kOriginalMode);
  EXPECT_EQ(skipped.document.text, "a\nc");
  EXPECT_EQ(skipped.document.fragments.size(), 2u);

  const auto none = FlowText::from_units(0, {}, kOriginalMode);
  EXPECT_TRUE(none.runs.empty() && none.document.text.empty() && none.document.blocks.empty());
}

TEST(CaptionFlow, TranslationDisplayMode) {
  UnitText translated = unit(1, "Hallo");
  translated.translation = {run("Hello")};
  UnitText remainder = unit(2, "Welt und mehr");
  remainder.untranslated = std::vector<DisplayRun>{run("und mehr")};
  UnitText plain = unit(3, "Tschüss");
  // The first unit shows its translation, the second only its untranslated remainder instead of
  // the whole original, and the third its original, having neither.
  const auto flow = FlowText::from_units(0, {translated, remainder, plain}, kTranslationDisplayMode);
  EXPECT_EQ(flow.document.text, "Hello und mehr Tschüss");
  const auto& f = flow.document.fragments;
  ASSERT_EQ(f.size(), 3u);
  EXPECT_EQ(f[0].key.kind, kTranslationKind);
  EXPECT_EQ(f[1].key.kind, kStandInKind);
  EXPECT_EQ(f[2].key.kind, kStandInKind);
}

std::vector<std::uint64_t> ids(const SourceFlow& flow) {
  std::vector<std::uint64_t> out;
  for (const auto& g : flow.groups) out.push_back(g.id);
  return out;
}

TEST(SourceFlow, GroupIdsStayStable) {
  SourceFlow flow;
  flow.update(0, {unit(1, "a"), unit(2, "b", true), unit(3, "c")});
  EXPECT_EQ(ids(flow), (std::vector<std::uint64_t>{1, 2}));
  // u1 was in group 1 and u3 in group 2, so both ids survive although u2 changes sides.
  flow.update(0, {unit(1, "a"), unit(2, "b"), unit(3, "c", true)});  // [u1 u2] [u3]
  EXPECT_EQ(ids(flow), (std::vector<std::uint64_t>{1, 2}));
  EXPECT_EQ(flow.groups[0].original.document.text, "a b");

  SourceFlow split;
  split.update(0, {unit(1, "a"), unit(2, "b")});
  split.update(0, {unit(1, "a"), unit(2, "b", true)});
  EXPECT_EQ(ids(split), (std::vector<std::uint64_t>{1, 2}));  // 1 is claimed: a new id

  SourceFlow merged;
  merged.update(0, {unit(1, "a"), unit(2, "b", true)});
  merged.update(0, {unit(1, "a"), unit(2, "b")});
  EXPECT_EQ(ids(merged), (std::vector<std::uint64_t>{1}));
  // These ordinals share nothing with the earlier groups. Numbering goes on at 3: id 2, dropped by
  // the merge, is not handed out again.
  merged.update(0, {unit(7, "x"), unit(8, "y", true)});
  EXPECT_EQ(ids(merged), (std::vector<std::uint64_t>{3, 4}));
}

}  // namespace
}  // namespace tavik_app::caption_flow
