/*
 * Paints hand-made plans into a RecordingPainter and compares the recorded commands. For each row
 * the order is an optional background box, the clip, any selection highlights, the line itself and
 * the end of the clip. Rows are built directly, without a layout pass, so the expected coordinates
 * follow from a few round numbers. The tests vary the box flag, the selection and the glyph order,
 * and finally make one line fail.
 */
#include <gtest/gtest.h>

#include "caption_layout/caption_layout.hpp"
#include "caption_layout/fake_text_system.hpp"

namespace tavik_app::caption_layout {
namespace {

using Command = RecordingPainter::Command;

// Colours are packed as red, green, blue, alpha from the highest byte down, so the final FF makes
// both opaque.
const Hsla kRed = rgba_to_hsla(0xFF0000FF);
const Hsla kBlue = rgba_to_hsla(0x0000FFFF);

// One row "abcd" with glyphs 10 px apart, drawn as two runs of two bytes.
PaintRow text_row() {
  // Each glyph pairs an x offset with the byte it stands for, here 0, 10, 20, 30 for bytes 0 to 3.
  // The colour run lengths add up to the line's 4 bytes.
  auto line = std::make_shared<LineLayout>();
  line->len = 4;
  line->width = 40;
  line->runs = {GlyphRun{nullptr, {{1, 0, 0, 0, false}, {2, 10, 0, 1, false}, {3, 20, 0, 2, false}, {4, 30, 0, 3, false}}}};
  PaintRow row;
  row.line = line;
  row.colors = {{2, kRed}, {2, kBlue}};
  row.origin = {10, 20};
  row.clip = {0, 0, 800, 220};
  row.width = 40;
  row.line_height = 30;
  row.padding = 4;
  row.pad_above = 3;
  row.document_range = ByteRange{0, 4};
  return row;
}

std::vector<Command::Kind> kinds(const RecordingPainter& p) {
  std::vector<Command::Kind> out;
  for (const auto& c : p.commands) out.push_back(c.kind);
  return out;
}

TEST(PaintPlan, EmptyPlanDrawsNothing) {
  RecordingPainter painter;
  PaintPlan{}.paint(true, painter, 0.65f);
  EXPECT_TRUE(painter.commands.empty());
}

TEST(PaintPlan, BoxesClipsAndLines) {
  PaintPlan plan;
  plan.rows = {text_row()};
  RecordingPainter painter;
  plan.paint(true, painter, 0.65f);
  EXPECT_EQ(kinds(painter), (std::vector<Command::Kind>{Command::fill, Command::push_clip, Command::line, Command::pop_clip}));
  // Padding widens the box on both sides: x is 10 - 4 = 6 and the width 40 + 2 × 4 = 48.
  EXPECT_EQ(painter.commands[0].rect, (Rect{6, 20, 48, 30}));  // without the pad above
  EXPECT_EQ(painter.commands[0].color, rgba_to_hsla(165));       // 0.65 × 255 = 165.75, truncated
  EXPECT_EQ(painter.commands[1].rect, (Rect{0, 0, 800, 220}));
  EXPECT_EQ(painter.commands[2].origin, (Point{10, 20}));
  EXPECT_EQ(painter.commands[2].runs, plan.rows[0].colors);

  RecordingPainter no_boxes;
  plan.paint(false, no_boxes, 0.65f);
  EXPECT_EQ(kinds(no_boxes), (std::vector<Command::Kind>{Command::push_clip, Command::line, Command::pop_clip}));

  // A row without width gets no box even when boxes are on, so the clip comes first.
  plan.rows[0].width = 0;
  RecordingPainter zero_width;
  plan.paint(true, zero_width, 0.65f);
  EXPECT_EQ(zero_width.commands.front().kind, Command::push_clip);
}

TEST(PaintPlan, SelectionHighlightsAndRecolours) {
  struct Case {
    const char* name;
    ByteRange selected;
    float highlight_x;
    float highlight_width;
    std::vector<std::uint32_t> lengths;
  };
  // The highlight starts at the row's x plus the offset of the first selected glyph: for bytes 1
  // to 3 that is 10 + 10 = 20, and 20 wide. Colour runs are split at the selection's ends, so two
  // runs of 2 become four of 1. A range past the text stops at the line's end: 3 to 9 covers only
  // the last glyph, from 40 to 50.
  const Case cases[] = {
      {"whole first run", {0, 2}, 10, 20, {2, 2}},
      {"inside one run", {1, 2}, 20, 10, {1, 1, 2}},
      {"across runs", {1, 3}, 20, 20, {1, 1, 1, 1}},
      {"beyond the glyphs", {3, 9}, 40, 10, {2, 1, 1}},
  };
  for (const Case& c : cases) {
    PaintPlan plan;
    plan.rows = {text_row()};
    plan.rows[0].selected = c.selected;
    plan.selection_colors = caption_transport::SelectionColors{0x0000FFFF, 0xFFFFFFFF};
    RecordingPainter painter;
    plan.paint(false, painter, 0);
    // Clip, highlight, line, end of clip: the highlight is drawn before the text so that the
    // glyphs stay on top.
    ASSERT_EQ(painter.commands.size(), 4u) << c.name;
    EXPECT_EQ(painter.commands[1].rect, (Rect{c.highlight_x, 20, c.highlight_width, 30})) << c.name;
    EXPECT_EQ(painter.commands[1].color, kBlue);
    std::vector<std::uint32_t> lengths;
    for (const auto& run : painter.commands[2].runs) lengths.push_back(run.length);
    EXPECT_EQ(lengths, c.lengths) << c.name;
  }
  // Selected text takes the foreground colour; without selection colours nothing changes.
  PaintPlan plan;
  plan.rows = {text_row()};
  plan.rows[0].selected = ByteRange{0, 2};
  RecordingPainter plain;
  plan.paint(false, plain, 0);
  EXPECT_EQ(plain.commands.size(), 3u);
  EXPECT_EQ(plain.commands[1].runs, plan.rows[0].colors);
}

// "ab" then a right-to-left "cd" drawn as "dc": a selection crossing the change of direction is
// highlighted on each stretch it covers on screen.
TEST(PaintPlan, SelectionAcrossADirectionChangeHighlightsEachStretch) {
  struct Case {
    ByteRange selected;
    std::vector<Rect> highlights;
  };
  // On screen the bytes stand in the order 0, 1, 3, 2. Selecting 1 to 3 takes "b" at 20 and "c" at
  // 40 but not "d" at 30, hence two boxes; neighbouring selected glyphs share one box, as for 2 to
  // 4.
  const Case cases[] = {
      {{1, 3}, {{20, 20, 10, 30}, {40, 20, 10, 30}}},  // "b" and "c", with "d" between them
      {{2, 4}, {{30, 20, 20, 30}}},
      {{0, 4}, {{10, 20, 40, 30}}},
      {{3, 4}, {{30, 20, 10, 30}}},
  };
  for (const Case& c : cases) {
    PaintPlan plan;
    plan.rows = {text_row()};
    auto line = std::make_shared<LineLayout>(*plan.rows[0].line);
    line->runs = {GlyphRun{nullptr, {{1, 0, 0, 0, false, false}, {2, 10, 0, 1, false, false},
                                     {3, 20, 0, 3, false, true}, {4, 30, 0, 2, false, true}}}};
    plan.rows[0].line = line;
    plan.rows[0].selected = c.selected;
    plan.selection_colors = caption_transport::SelectionColors{0x0000FFFF, 0xFFFFFFFF};
    RecordingPainter painter;
    plan.paint(false, painter, 0);
    std::vector<Rect> highlights;
    // Background boxes are off, so the fills recorded here are highlights only.
    for (const auto& command : painter.commands) {
      if (command.kind == Command::fill) highlights.push_back(command.rect);
    }
    EXPECT_EQ(highlights, c.highlights) << c.selected.first << ".." << c.selected.second;
  }
}

TEST(PaintPlan, FailedLineIsReportedAndPaintingGoesOn) {
  PaintPlan plan;
  plan.rows = {text_row(), text_row()};
  auto shorter = std::make_shared<LineLayout>(*plan.rows[1].line);
  // The painter is set to fail lines of length 4, so this length lets the second row succeed.
  shorter->len = 3;
  plan.rows[1].line = shorter;
  RecordingPainter painter;
  painter.fail_length = 4;
  ::testing::internal::CaptureStderr();
  plan.paint(false, painter, 0);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Tavik: subtitle paint: glyph atlas full\n");
  // The failed row still closes its clip; otherwise that clip would remain in force for the row
  // after it.
  EXPECT_EQ(kinds(painter), (std::vector<Command::Kind>{Command::push_clip, Command::pop_clip, Command::push_clip,
                                                        Command::line, Command::pop_clip}));
}

}  // namespace
}  // namespace tavik_app::caption_layout
