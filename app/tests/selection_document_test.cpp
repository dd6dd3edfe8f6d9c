#include <gtest/gtest.h>

#include "selection/selection_document.hpp"

namespace tavik_app::selection {
namespace {

constexpr FragmentKey kA{0, 1, 0};
constexpr FragmentKey kB{0, 2, 0};

TEST(SelectionDocument, PushFragmentAndAppend) {
  SelectionDocument doc;
  doc.push_fragment(kA, "", "\n");
  EXPECT_TRUE(doc.text.empty());
  doc.push_fragment(kA, "Hello", " ");  // the first fragment gets no separator
  doc.push_fragment(kB, "world", " ");
  EXPECT_EQ(doc.text, "Hello world");
  EXPECT_EQ(doc.fragments, (std::vector<TextFragment>{{kA, 0, 5}, {kB, 6, 11}}));

  SelectionDocument empty;
  doc.blocks = {{0, 11}};
  EXPECT_EQ(empty.append(doc), 0u);  // into an empty document: no line feed, no shift
  EXPECT_EQ(empty.text, "Hello world");
  EXPECT_EQ(empty.blocks, (std::vector<ByteRange>{{0, 11}}));

  SelectionDocument nothing;
  nothing.fragments = {{kA, 0, 0}};
  nothing.blocks = {{0, 0}};
  EXPECT_EQ(empty.append(nothing), 11u);  // an empty document: no line feed, still shifted
  EXPECT_EQ(empty.text, "Hello world");
  EXPECT_EQ(empty.fragments.back(), (TextFragment{kA, 11, 11}));
  EXPECT_EQ(empty.append(doc), 12u);
  EXPECT_EQ(empty.text, "Hello world\nHello world");
  EXPECT_EQ(empty.blocks.back(), (ByteRange{12, 23}));
}

TEST(SelectionDocument, OffsetAtClampsAndMovesToClusterStarts) {
  SelectionDocument doc;
  doc.push_fragment(kA, "ae\xCC\x81x", "");  // a, e + combining acute, x
  doc.push_fragment(kB, "\xE4\xBD\xA0\xE5\xA5\xBD", "\n");  // 你好
  doc.blocks = {{0, 5}, {6, 12}};
  struct Case {
    TextHit hit;
    std::optional<std::uint64_t> offset;
  };
  const Case cases[] = {
      {{kA, 0}, 0},
      {{kA, 3}, 1},  // inside the combining sequence
      {{kA, 2}, 1},
      {{kA, 4}, 4},
      {{kA, 99}, 5},  // clamped to the fragment's end
      {{kB, 1}, 6},   // inside a multi-byte character
      {{kB, 4}, 9},
      {{FragmentKey{9, 9, 9}, 0}, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(doc.offset_at(c.hit), c.offset) << c.hit.key.ordinal << ":" << c.hit.offset;
}

TEST(SelectionDocument, UnitRanges) {
  SelectionDocument doc;
  doc.push_fragment(kA, "hello world", "");
  doc.push_fragment(kB, "next", "\n");
  doc.blocks = {{0, 11}, {12, 16}};
  struct Case {
    SelectionGranularity granularity;
    std::uint64_t offset;
    ByteRange range;
  };
  const Case cases[] = {
      {SelectionGranularity::character, 3, {3, 3}},
      {SelectionGranularity::word, 0, {0, 5}},
      {SelectionGranularity::word, 5, {5, 6}},    // the space
      {SelectionGranularity::word, 11, {6, 11}},  // the block's end: its last segment
      {SelectionGranularity::word, 13, {12, 16}},
      {SelectionGranularity::block, 11, {0, 11}},  // a block's end returns that block
      {SelectionGranularity::block, 14, {12, 16}},
      {SelectionGranularity::block, 40, {40, 40}},
      {SelectionGranularity::word, 40, {40, 40}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(doc.unit_range(c.granularity, c.offset), c.range)
        << static_cast<int>(c.granularity) << "@" << c.offset;
  }
}

}  // namespace
}  // namespace tavik_app::selection
