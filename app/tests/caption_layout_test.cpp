/*
 * Checks the caption layout from line metrics up to the painted rows, with a test text system in
 * place of real shaping. Most tests pass sources and bounds to a layout's prepare call and compare
 * the returned rows and document with positions worked out by hand. Tests that call it repeatedly
 * on one layout also check the state kept between calls: the document, the shaped lines and the
 * live scroll. The last tests cover speaker colours and row boxes on their own.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "caption_layout/caption_layout.hpp"
#include "layout_fixture.hpp"

namespace tavik_app::caption_layout {
namespace {

using testing::LayoutBench;
using testing::source;
using testing::words_unit;

// The layout keeps 6 px free at the top and bottom, so one lane gets 208 px, from 6 to 214. The
// expected tops below are counted back from 214.
constexpr Rect kBounds{0, 0, 800, 220};

std::vector<float> tops(const PaintPlan& plan) {
  std::vector<float> out;
  for (const auto& row : plan.rows) out.push_back(row.origin.y);
  return out;
}

TEST(LaneMetrics, LineHeights) {
  struct Case {
    float font_size;
    float scale;
    float line_height;
  };
  // A line is font size times 1.3 plus 4 px of padding above and below: 30 gives 39 + 8 = 47. For
  // 28 the sum is 44.4, which lands on the nearest device pixel: 44 at scale 1, 44.5 at scale 2.
  const Case cases[] = {{30, 1, 47}, {30, 2, 47}, {28, 1, 44}, {28, 2, 44.5f}};
  for (const Case& c : cases) {
    const LaneMetrics m = lane_metrics(c.font_size, 1.3f, c.scale, 800);
    EXPECT_EQ(m.line_height, c.line_height) << c.font_size << "@" << c.scale;
    EXPECT_EQ(m.wrap_width, 788.0f);
    EXPECT_EQ(m.padding, 4.0f);
  }
  // 5 px less the 12 px of margins would be negative; the wrap width stops at 1.
  EXPECT_EQ(lane_metrics(30, 1.3f, 1, 5).wrap_width, 1.0f);
}

// A sender other than the desktop may send any size: it is brought into the desktop's range
// before layout, so one lane is never blanked by a huge size nor shaped at a negative one.
TEST(LaneMetrics, FontSizesOutsideTheDesktopsRangeAreClamped) {
  struct Case {
    float sent;
    float used;
  };
  const float inf = std::numeric_limits<float>::infinity();
  // NaN compares false with both limits, so it needs a row of its own; it has to end at the lower
  // limit.
  const Case cases[] = {{30, 30},   {12, 12},    {48, 48},   {1e30f, 48}, {inf, 48}, {49, 48},
                        {11.5f, 12}, {0, 12},    {-0.0f, 12}, {-20, 12},  {-inf, 12},
                        {std::numeric_limits<float>::quiet_NaN(), 12}};
  for (const Case& c : cases) {
    EXPECT_EQ(lane_metrics(c.sent, 1.3f, 1, 800).font_size, c.used) << c.sent;
    LayoutBench bench;
    CaptionLayout layout;
    const auto plan = layout.prepare(kBounds, {source(0, {words_unit(1, 3)})}, "bilingual", bench.window(), c.sent,
                                     c.sent, 1.3f);
    // One row for the original and one for its translation.
    ASSERT_EQ(plan.rows.size(), 2u) << c.sent;
    for (const auto& row : plan.rows) {
      EXPECT_EQ(row.line->font_size, c.used) << c.sent;
      EXPECT_GT(row.width, 0.0f) << c.sent;
      EXPECT_TRUE(std::isfinite(row.line_height) && row.line_height > 0) << c.sent;
    }
  }
}

// Two paragraphs of a source with their translations: each translation comes directly under its
// own paragraph, never the earlier paragraph's translation between a paragraph and its own.
TEST(CaptionLayout, EachParagraphsTranslationFollowsItDirectly) {
  auto unit = [](std::uint64_t ordinal, std::string original, std::string translation, bool starts) {
    UnitText u;
    u.original = {testing::plain(std::move(original))};
    u.translation = {testing::plain(std::move(translation))};
    u.ordinal = ordinal;
    u.starts_paragraph = starts;
    return u;
  };
  LayoutBench bench;
  CaptionLayout layout;
  const auto plan = layout.prepare(kBounds, {source(0, {unit(1, "one", "uno", false), unit(2, "two", "dos", true)})},
                                   "bilingual", bench.window(), 30, 28, 1.3f);
  std::vector<std::string> shown;
  for (const auto& row : plan.rows) {
    // The range is optional and is dereferenced next, so a row without one must end the test here.
    ASSERT_TRUE(row.document_range);
    shown.push_back(plan.document->text.substr(row.document_range->first,
                                               row.document_range->second - row.document_range->first));
  }
  EXPECT_EQ(shown, (std::vector<std::string>{"one", "uno", "two", "dos"}));
  // The rows take 47 + 44 + 47 + 44 = 182 px, so the first top is 214 - 182 = 32, and each later
  // top adds the height of the row before it.
  EXPECT_EQ(tops(plan), (std::vector<float>{32, 79, 123, 170}));  // bottom-aligned

  // Room for the newest paragraph alone: its sentence and its translation, nothing of the earlier one between.
  const auto low = layout.prepare({0, 0, 800, 110}, {source(0, {unit(1, "one", "uno", false), unit(2, "two", "dos", true)})},
                                  "bilingual", bench.window(), 30, 28, 1.3f);
  shown.clear();
  for (const auto& row : low.rows)
    shown.push_back(low.document->text.substr(row.document_range->first,
                                              row.document_range->second - row.document_range->first));
  EXPECT_EQ(shown, (std::vector<std::string>{"two", "dos"}));
}

TEST(CaptionLayout, DealsLinesAlternatelyBottomAligned) {
  LayoutBench bench;
  CaptionLayout layout;
  const auto plan = layout.prepare(kBounds, {source(0, {words_unit(1, 60)})}, "bilingual", bench.window(2), 30, 28, 1.3f);
  // Two original lines of 47 and two translation lines of 44.5 fill 183 of 208 px.
  EXPECT_EQ(tops(plan), (std::vector<float>{31, 78, 125, 169.5f}));
  ASSERT_EQ(plan.rows.size(), 4u);
  EXPECT_EQ(plan.rows[0].line_height, 47.0f);
  EXPECT_EQ(plan.rows[3].line_height, 44.5f);
  EXPECT_EQ(plan.rows[0].origin.x, 6.0f);
  // The clip starts 4 px of padding left of the text and is 788 + 8 wide; its height of 94 covers
  // the two original rows only.
  EXPECT_EQ(plan.rows[0].clip, (Rect{2, 31, 796, 94}));  // the padded text box, clipped
  // The newest lines are shown: the last original row ends where the original text ends.
  const std::string& text = plan.document->text;
  // The original text ends at the document's first line feed, and the translation runs from there
  // to the end.
  EXPECT_EQ(plan.rows[1].document_range->second, text.find('\n'));
  EXPECT_EQ(plan.rows[3].document_range->second, text.size());
  EXPECT_EQ(layout.live_scroll, 0.0f);
}

TEST(CaptionLayout, LanesShareTheHeight) {
  LayoutBench bench;
  CaptionLayout layout;
  const auto plan = layout.prepare(kBounds, {source(0, {words_unit(1, 2)}), source(5, {words_unit(1, 2)})},
                                   "original", bench.window(), 30, 28, 1.3f);
  // Lanes of (220 - 12 - 2) / 2 = 103 px at 6 and 111; one line each at the lane's bottom.
  EXPECT_EQ(tops(plan), (std::vector<float>{6 + 103 - 47, 111 + 103 - 47}));
  // Each source has its own lane, yet both texts share one document, joined by a line feed.
  EXPECT_EQ(plan.document->text, "word word\nword word");
}

TEST(CaptionLayout, LabelsTakeTheirSpace) {
  LayoutBench bench;
  CaptionLayout layout;
  auto tagged = source(0, {words_unit(1, 60)}, "Microphone");
  auto plan = layout.prepare(kBounds, {tagged}, "original", bench.window(), 30, 28, 1.3f);
  ASSERT_FALSE(plan.rows.empty());
  // The label is not part of the document's text, so its row has no document range.
  EXPECT_FALSE(plan.rows[0].document_range);
  EXPECT_EQ(plan.rows[0].origin.y, 6.0f);
  EXPECT_EQ(plan.rows[0].line_height, 24.0f);
  // 208 - 26 leaves room for three lines of 47: the text block starts at 214 - 141.
  EXPECT_EQ(plan.rows.size(), 4u);
  // The label's 24 px and a gap of 2 leave 182 px; a fourth text line would need 188.
  EXPECT_EQ(plan.rows[1].origin.y, 214.0f - 141.0f);

  tagged.title = true;
  plan = layout.prepare(kBounds, {tagged}, "original", bench.window(), 30, 28, 1.3f);
  // As a title the label takes a full line of 47 px and a gap of 6.
  EXPECT_EQ(plan.rows[0].line_height, 47.0f);
  EXPECT_EQ(plan.rows.size(), 4u);  // 208 - 53 leaves room for three lines

  // A tag too long for the width shows only its last visual line, in the tag's box.
  auto long_tag = source(0, {words_unit(1, 1)}, std::string(200, 'x') + " end");
  plan = layout.prepare(kBounds, {long_tag}, "original", bench.window(), 30, 28, 1.3f);
  ASSERT_EQ(plan.rows.size(), 2u);
  EXPECT_EQ(plan.rows[0].origin.y, 6.0f);
  // For a label row the text range counts within the label, so ending at its size proves that the
  // last visual line is shown.
  EXPECT_EQ(plan.rows[0].text_range.second, long_tag.label.size());
}

TEST(CaptionLayout, ModesChooseTheKinds) {
  LayoutBench bench;
  CaptionLayout layout;
  // The second unit has no translation, so its original has to stand in when translations are
  // shown.
  auto untranslated = words_unit(2, 1, false);
  untranslated.original = {testing::plain("Welt")};
  const std::vector<DisplaySource> input = {source(0, {words_unit(1, 1), untranslated})};
  auto plan = layout.prepare(kBounds, input, "translation", bench.window(), 30, 28, 1.3f);
  EXPECT_EQ(plan.document->text, "word Welt");
  ASSERT_EQ(plan.rows.size(), 1u);
  EXPECT_EQ(plan.rows[0].line_height, 44.0f);
  plan = layout.prepare(kBounds, input, "original", bench.window(), 30, 28, 1.3f);
  EXPECT_EQ(plan.document->text, "word Welt");
  EXPECT_EQ(plan.rows[0].line_height, 47.0f);
  // A kind without lines leaves the lane to the other; one present kind shows at least
  // one line even in a lane of one pixel.
  plan = layout.prepare({0, 0, 800, 1}, {source(0, {words_unit(1, 1, false)})}, "bilingual", bench.window(), 30, 28, 1.3f);
  ASSERT_EQ(plan.rows.size(), 1u);
  // Bottom alignment holds even here: the lane ends at 7, so the row starts at -40, above the
  // bounds.
  EXPECT_EQ(plan.rows[0].origin.y, 6.0f + 1.0f - 47.0f);
}

TEST(CaptionLayout, RebuildsOnlyOnChangeAndNeverDuringASelection) {
  LayoutBench bench;
  CaptionLayout layout;
  const std::vector<DisplaySource> input = {source(0, {words_unit(1, 3)})};
  layout.prepare(kBounds, input, "bilingual", bench.window(), 30, 28, 1.3f);
  const auto shaped = bench.text_system.shaped.size();
  const auto document = layout.document;
  layout.prepare(kBounds, input, "bilingual", bench.window(), 30, 28, 1.3f);
  // The text system records what it was asked to shape; an unchanged count means the second call
  // reused the earlier lines.
  EXPECT_EQ(bench.text_system.shaped.size(), shaped);
  EXPECT_EQ(layout.document, document);

  layout.selection_active = true;
  layout.prepare(kBounds, {source(0, {words_unit(1, 4)})}, "bilingual", bench.window(), 30, 28, 1.3f);
  // Compares the pointers, not the texts. The changed input must wait, because a selection's
  // offsets refer to this very document; the same input takes effect once the selection is over.
  EXPECT_EQ(layout.document, document);
  layout.selection_active = false;
  layout.prepare(kBounds, {source(0, {words_unit(1, 4)})}, "bilingual", bench.window(), 30, 28, 1.3f);
  EXPECT_NE(layout.document, document);

  layout.clear();
  EXPECT_TRUE(layout.lanes.empty() && layout.shaped.empty() && layout.flows.empty());
  // Clearing leaves an empty document rather than a null pointer, and the mode is kept.
  EXPECT_TRUE(layout.document->text.empty());
  EXPECT_EQ(layout.mode, "bilingual");
}

TEST(CaptionLayout, LiveScrollMovesTheShownWindowBack) {
  LayoutBench bench;
  CaptionLayout layout;
  const std::vector<DisplaySource> input = {source(0, {words_unit(1, 60, false)})};  // 6 lines of 47
  auto plan = layout.prepare(kBounds, input, "original", bench.window(), 30, 28, 1.3f);
  // Four of the six lines fit into 208 px, so at most two lines, 94 px, can be scrolled out of
  // sight below.
  ASSERT_EQ(plan.rows.size(), 4u);
  const auto newest = plan.rows.back().text_range;
  layout.selection_in_live = true;
  layout.live_scroll = 2 * 47;
  plan = layout.prepare(kBounds, input, "original", bench.window(), 30, 28, 1.3f);
  ASSERT_EQ(plan.rows.size(), 4u);
  EXPECT_LT(plan.rows.back().text_range.second, newest.first);  // two lines back
  EXPECT_EQ(layout.live_scroll, 94.0f);                          // two lines are hidden
  layout.live_scroll = 1000;
  plan = layout.prepare(kBounds, input, "original", bench.window(), 30, 28, 1.3f);
  EXPECT_EQ(plan.rows.front().text_range.first, 0u);  // never before the first line
  // The request for 1000 px is written back as the 94 px that exist, so scrolling forward again
  // responds at once.
  EXPECT_EQ(layout.live_scroll, 94.0f);
  plan = layout.prepare(kBounds, {}, "original", bench.window(), 30, 28, 1.3f);
  EXPECT_TRUE(plan.rows.empty());
  // Without any lines the stored scroll falls back to zero.
  EXPECT_EQ(layout.live_scroll, 0.0f);
}

TEST(CaptionLayout, RunsTakeTheirSpeakerColours) {
  LayoutBench bench;
  CaptionLayout layout;
  caption_flow::UnitText unit;
  unit.original = {testing::plain("ab", "speaker_1"), testing::plain("cd", "speaker_2")};
  const auto plan = layout.prepare(kBounds, {source(0, {unit})}, "original", bench.window(), 30, 28, 1.3f);
  ASSERT_EQ(plan.rows.size(), 1u);
  // Both runs sit on one line with no separator between them; each entry gives a run's length and
  // its colour.
  EXPECT_EQ(plan.rows[0].colors, (std::vector<ColorRun>{{2, rgba_to_hsla(0xEFA9D9FF)}, {2, rgba_to_hsla(0xF0D58AFF)}}));
}

TEST(SpeakerColor, Palette) {
  // Labels 0 and 4 share a colour, so four colours repeat. A leading plus and leading zeros still
  // parse; a minus, trailing letters, missing digits, a capital S and 2^64, one more than 64 bits
  // hold, all give white.
  const std::pair<std::optional<std::string>, std::uint32_t> cases[] = {
      {"speaker_0", 0x7CDCE8FF},
      {"speaker_4", 0x7CDCE8FF},
      {"speaker_+3", 0xA6BCFFFF},
      {"speaker_00000000000000000002", 0xF0D58AFF},
      {"speaker_", 0xFFFFFFFF},
      {"speaker_-1", 0xFFFFFFFF},
      {"speaker_1a", 0xFFFFFFFF},
      {"Speaker_1", 0xFFFFFFFF},
      {"speaker_18446744073709551616", 0xFFFFFFFF},
      {std::nullopt, 0xFFFFFFFF},
  };
  for (const auto& [label, rgba] : cases) EXPECT_EQ(speaker_color(label), rgba_to_hsla(rgba)) << label.value_or("none");
  EXPECT_EQ(rgba_to_hsla(0xFFFFFFFF), kWhite);
  const Hsla cyan = rgba_to_hsla(0x7CDCE8FF);
  // The channels are 124, 220 and 232. Lightness is (232 + 124) / 510, saturation 108 / (510 -
  // 356), and hue 60 * (4 - 96 / 108) degrees, stored as a fraction of a full turn.
  EXPECT_NEAR(cyan.h, 0.5185f, 1e-3);  // 186.7 degrees
  EXPECT_NEAR(cyan.s, 0.7012f, 1e-3);
  EXPECT_NEAR(cyan.l, 0.6980f, 1e-3);
}

TEST(RowBoxes, PaddingClipAndEdgeExtensions) {
  PaintRow row;
  row.origin = {10, 8};
  row.width = 100;
  row.line_height = 20;
  row.padding = 4;
  row.clip = {0, 0, 800, 220};
  // Padding widens the box on the left and right only: x is 10 - 4 and the width 100 + 8.
  EXPECT_EQ(row.box(), (Rect{6, 8, 108, 20}));
  PaintRow empty = row;
  empty.width = 0;
  EXPECT_FALSE(empty.box());
  PaintRow clipped = row;
  // The clip begins at 30 and the row ends at 28, so nothing is left of the box.
  clipped.clip = {0, 30, 800, 10};
  EXPECT_FALSE(clipped.box());

  // The empty rows at both ends must be passed over, so that the extension reaches the first and
  // last rows that have a box.
  std::vector<PaintRow> rows = {empty, row, row, empty};
  rows[2].origin.y = 197;
  extend_edge_rows(rows, 0, 220);
  // The row has 8 px above it but grows by its padding of 4 at most; below, 220 - (197 + 20)
  // leaves only 3.
  EXPECT_EQ(rows[1].pad_above, 4.0f);
  EXPECT_EQ(rows[2].pad_below, 3.0f);
  EXPECT_EQ(rows[1].box(), (Rect{6, 4, 108, 24}));
  // The extension enlarges the box but not the painted box.
  EXPECT_EQ(rows[1].painted_box(), (Rect{6, 8, 108, 20}));
}

}  // namespace
}  // namespace tavik_app::caption_layout
