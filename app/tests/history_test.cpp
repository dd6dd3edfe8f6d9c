/*
 * Lays out histories of short paragraphs and checks where the rows land and how scrolling moves
 * them. The layout tests pass one CaptionLayout through repeated calls, because its history_scroll
 * carries state from one layout to the next: a test sets pending_delta, and the following call
 * turns it into a position, a detached flag and an anchor. The last test drives HistoryScroll
 * directly with hand-made rows. Positive deltas move towards older lines, negative ones towards
 * the newest.
 */
#include <gtest/gtest.h>

#include "caption_layout/caption_layout.hpp"
#include "layout_fixture.hpp"
#include "viewport/history_scroll.hpp"

namespace tavik_app::caption_layout {
namespace {

using testing::LayoutBench;
using testing::source;
using testing::words_unit;
using viewport::HistoryRow;
using viewport::HistoryScroll;

constexpr Rect kBounds{0, 0, 800, 220};

PaintPlan history(CaptionLayout& layout, LayoutBench& bench, const std::vector<caption_flow::UnitText>& units) {
  return layout.prepare_history(kBounds, {source(0, units)}, "original", bench.window(), 30, 28, 1.3f);
}

// `count` one-line paragraphs.
std::vector<caption_flow::UnitText> paragraphs(int count) {
  std::vector<caption_flow::UnitText> units;
  // Ordinals count from 1, so a longer list repeats the earlier paragraphs under the same
  // ordinals; the anchor test needs this to find its line again.
  for (int i = 0; i < count; ++i) units.push_back(words_unit(static_cast<std::uint64_t>(i + 1), 2, false, true));
  return units;
}

TEST(HistoryLayout, ShortHistorySitsAtTheBottom) {
  LayoutBench bench;
  CaptionLayout layout;
  // Three paragraphs of 47 px with two gaps of 2: 145 px in a view of 208.
  const auto plan = history(layout, bench, paragraphs(3));
  ASSERT_EQ(plan.rows.size(), 3u);
  EXPECT_EQ(plan.rows[0].origin.y, 6.0f + 63.0f);
  EXPECT_EQ(plan.rows[1].origin.y, 6.0f + 63.0f + 49.0f);
  EXPECT_EQ(plan.rows[2].origin.y, 6.0f + 63.0f + 98.0f);
  EXPECT_EQ(plan.document, layout.history_document);
  EXPECT_EQ(plan.rows[2].pad_below, 4.0f);  // 214 + 4 reaches the bounds' edge
  layout.history_scroll.pending_delta = 30;
  history(layout, bench, paragraphs(3));
  EXPECT_FALSE(layout.history_scroll.detached);  // nothing to scroll
}

TEST(HistoryLayout, AnchoredLineHoldsWhileCaptionsArrive) {
  LayoutBench bench;
  CaptionLayout layout;
  auto plan = history(layout, bench, paragraphs(8));  // 8 × 47 + 7 × 2 = 390 px
  EXPECT_FALSE(layout.history_scroll.detached);
  EXPECT_EQ(plan.rows.back().origin.y + 47.0f, 214.0f);  // follows the newest end

  // Content of 390 px in a view of 208 ends at 182, so 60 px back puts the top at 122.
  layout.history_scroll.pending_delta = 60;
  plan = history(layout, bench, paragraphs(8));
  EXPECT_TRUE(layout.history_scroll.detached);
  ASSERT_TRUE(layout.history_scroll.anchor);
  const auto anchored = layout.history_scroll.anchor->key;
  // Matches a row to a fragment by the byte where both start, so it finds a fragment's first line;
  // -1 means that line has no row in the plan.
  auto y_of = [&](const PaintPlan& p, std::uint64_t ordinal) {
    for (const auto& row : p.rows) {
      const auto& fragments = p.document->fragments;
      for (const auto& f : fragments) {
        if (f.key.ordinal == ordinal && row.document_range->first == f.start) return row.origin.y;
      }
    }
    return -1.0f;
  };
  const float before = y_of(plan, anchored.ordinal);
  plan = history(layout, bench, paragraphs(9));  // a new paragraph below
  EXPECT_EQ(y_of(plan, anchored.ordinal), before);
  EXPECT_TRUE(layout.history_scroll.detached);

  // Far more than the distance left, so the position stops at the end, 439 - 208 = 231, and the
  // view follows new captions again.
  layout.history_scroll.pending_delta = -1000;  // back to the newest end
  plan = history(layout, bench, paragraphs(9));
  EXPECT_FALSE(layout.history_scroll.detached);
  EXPECT_EQ(plan.rows.back().origin.y + 47.0f, 214.0f);
}

TEST(HistoryLayout, SelectionDropsLinesCutByTheEdges) {
  LayoutBench bench;
  CaptionLayout layout;
  // From the end at 182 this puts the top at 162: the fourth paragraph, 147 to 194, crosses the
  // upper edge and the last, 343 to 390, the lower one at 370.
  layout.history_scroll.pending_delta = 20;
  auto plan = history(layout, bench, paragraphs(8));
  const auto cut = std::count_if(plan.rows.begin(), plan.rows.end(),
                                 [](const PaintRow& r) { return r.origin.y < r.clip.y || r.origin.y + 47 > r.clip.bottom(); });
  EXPECT_GT(cut, 0);
  layout.selection_active = true;
  plan = history(layout, bench, paragraphs(8));
  for (const auto& row : plan.rows) {
    EXPECT_GE(row.origin.y, row.clip.y - 0.01f);
    EXPECT_LE(row.origin.y + row.line_height, row.clip.bottom() + 0.01f);
  }
}

TEST(HistoryScroll, Position) {
  const selection::FragmentKey a{0, 1, 0};
  const selection::FragmentKey b{0, 2, 0};
  const std::vector<HistoryRow> rows = {{a, 0, 5, 0, 40}, {a, 5, 9, 40, 80}, {b, 0, 4, 82, 122}};
  HistoryScroll empty;
  empty.pending_delta = 10;
  EXPECT_EQ(empty.position({}, 0), 0.0f);
  EXPECT_FALSE(empty.anchor);

  HistoryScroll scroll;
  EXPECT_EQ(scroll.position(rows, 50), 50.0f);  // follows the end
  scroll.pending_delta = 15;
  EXPECT_EQ(scroll.position(rows, 50), 35.0f);
  EXPECT_TRUE(scroll.detached);
  // The second row begins at 40, 5 px below the top at 35; the anchor keeps its key, its first
  // byte and that distance.
  EXPECT_EQ(scroll.anchor, (HistoryScroll::Anchor{a, 5, 5}));  // the line now at the top
  EXPECT_EQ(scroll.position(rows, 90), 35.0f);                  // more content: stays
  // The anchored fragment disappears: the view jumps to the top.
  EXPECT_EQ(scroll.position({{b, 0, 4, 82, 122}}, 90), 0.0f);
  // The jump left the view at 0, so this leads to 89.6, 0.4 short of the end.
  scroll.pending_delta = -89.6f;
  EXPECT_EQ(scroll.position(rows, 90), 89.6f);
  EXPECT_FALSE(scroll.detached);  // within half a pixel of the end
}

}  // namespace
}  // namespace tavik_app::caption_layout
