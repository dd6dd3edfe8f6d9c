#include <gtest/gtest.h>

#include "caption_layout/text_hits.hpp"

namespace tavik_app::caption_layout {
namespace {

using selection::FragmentKey;
using selection::TextHit;

// Rows "ab" (y 10..40) and "cd" (y 40..70), glyphs 10 px wide, in a document of two fragments.
PaintPlan two_rows() {
  auto doc = std::make_shared<selection::SelectionDocument>();
  doc->push_fragment({0, 1, 0}, "ab", "");
  doc->push_fragment({0, 2, 0}, "cd", "\n");
  doc->blocks = {{0, 2}, {3, 5}};
  PaintPlan plan;
  plan.document = doc;
  for (int i = 0; i < 2; ++i) {
    auto line = std::make_shared<LineLayout>();
    line->len = 2;
    line->width = 20;
    line->runs = {GlyphRun{nullptr, {{1, 0, 0, 0, false}, {2, 10, 0, 1, false}}}};
    PaintRow row;
    row.line = line;
    row.origin = {100, 10.0f + 30.0f * static_cast<float>(i)};
    row.clip = {0, 0, 800, 220};
    row.width = 20;
    row.line_height = 30;
    row.padding = 4;
    row.document_range = ByteRange{i * 3u, i * 3u + 2};
    row.text_range = {0, 2};
    plan.rows.push_back(row);
  }
  return plan;
}

TEST(TextHitMap, ExactPositions) {
  const auto map = text_hits(two_rows());
  ASSERT_EQ(map.lines.size(), 2u);
  const FragmentKey a{0, 1, 0};
  const FragmentKey c{0, 2, 0};
  struct Case {
    Point point;
    bool glyph_under_point;
    std::optional<TextHit> hit;
  };
  const Case cases[] = {
      {{117, 20}, false, TextHit{a, 2}},  // right half of the last glyph: after it
      {{117, 20}, true, TextHit{a, 1}},   // the glyph itself
      {{103, 20}, false, TextHit{a, 0}},
      {{112, 50}, false, TextHit{c, 1}},  // left half of the last glyph: before it
      {{119, 50}, false, TextHit{c, 2}},
      {{98, 20}, false, std::nullopt},    // in the padding, outside the line
      {{150, 20}, false, std::nullopt},
  };
  for (const Case& k : cases) {
    EXPECT_EQ(map.position(k.point, false, k.glyph_under_point), k.hit) << k.point.x << "," << k.point.y;
  }
  // A document offset at a fragment's end maps to that fragment.
  EXPECT_EQ(map.position({119, 20}, false, false), (TextHit{a, 2}));
}

// One row "ab" then a right-to-left "cd", drawn as "a b d c" with glyphs 10 px wide: the left
// edge of a right-to-left glyph is where the next character begins.
TEST(TextHitMap, PositionsInsideRightToLeftText) {
  auto plan = two_rows();
  auto doc = std::make_shared<selection::SelectionDocument>();
  doc->push_fragment({0, 1, 0}, "abcd", "");
  doc->blocks = {{0, 4}};
  plan.document = doc;
  plan.rows.resize(1);
  auto line = std::make_shared<LineLayout>();
  line->len = 4;
  line->width = 40;
  line->runs = {GlyphRun{nullptr, {{1, 0, 0, 0, false, false}, {2, 10, 0, 1, false, false},
                                   {3, 20, 0, 3, false, true}, {4, 30, 0, 2, false, true}}}};
  plan.rows[0].line = line;
  plan.rows[0].width = 40;
  plan.rows[0].document_range = ByteRange{0, 4};
  const auto map = text_hits(plan);
  struct Case {
    float x;
    bool glyph_under_point;
    std::uint64_t offset;
  };
  const Case cases[] = {
      {117, false, 2},  // right half of "b": after it
      {122, false, 4},  // left half of "d": after "d", the line's end
      {128, false, 3},  // right half of "d": before it
      {132, false, 3},  // left half of "c": after it
      {139, false, 2},  // right half of "c": before it
      {150, false, 2},  // beyond the line: at its right end, before "c"
      {125, true, 3},
      {135, true, 2},
      {145, true, 2},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(map.position({c.x, 20}, true, c.glyph_under_point), (TextHit{{0, 1, 0}, c.offset})) << c.x;
  }
}

TEST(TextHitMap, NearestLine) {
  const auto map = text_hits(two_rows());
  EXPECT_EQ(map.position({105, -50}, true, true), (TextHit{{0, 1, 0}, 0}));
  EXPECT_EQ(map.position({115, 500}, true, true), (TextHit{{0, 2, 0}, 1}));
  EXPECT_FALSE(TextHitMap{}.position({0, 0}, true, true));
}

TEST(HitRegions, BoxesOfAllRowsTextOfTextRows) {
  auto plan = two_rows();
  PaintRow label = plan.rows[0];
  label.document_range.reset();
  label.origin.y = 100;
  plan.rows.push_back(label);
  EXPECT_EQ(hit_regions(plan), (std::vector<float>{96, 10, 28, 30, 96, 40, 28, 30, 96, 100, 28, 30}));
  EXPECT_EQ(text_regions(plan), (std::vector<float>{100, 10, 20, 30, 100, 40, 20, 30}));
  EXPECT_EQ(text_hits(plan).lines.size(), 2u);
}

}  // namespace
}  // namespace tavik_app::caption_layout
