/*
 * Shapes and draws text with plain arithmetic instead of real fonts. Shaping decodes a paragraph
 * into cells of fixed advance, wraps them greedily and emits lines with byte ranges and glyph
 * positions; drawing appends commands to a list in call order. Either side can be told to fail, by
 * a piece of text or by a line length.
 */
#include "caption_layout/fake_text_system.hpp"

#include "caption_flow/flow_text.hpp"
#include "translation_units/utf8.hpp"

namespace tavik_app::caption_layout {

namespace {

struct FakeFont final : FontFace {};

struct Cell {
  std::uint64_t index;
  char32_t c;
  float advance;
};

}  // namespace

ShapeResult FakeTextSystem::shape_paragraph(std::string_view paragraph, float font_size, float wrap_width) {
  // Recorded before the failure check, so a paragraph that fails is listed too.
  shaped.emplace_back(paragraph);
  ShapeResult result;
  if (!fail_on.empty() && paragraph.find(fail_on) != std::string_view::npos) {
    result.error = "no font for this text";
    return result;
  }
  static const auto font = std::make_shared<const FakeFont>();
  std::vector<Cell> cells;
  for (std::size_t i = 0; i < paragraph.size();) {
    const auto d = tavik_core::utf8::decode_at(paragraph, i);
    const float width = font_size * advance_factor_ * (caption_flow::is_ideographic(d.c) ? 2.0f : 1.0f);
    cells.push_back({i, d.c, width});
    i += d.length;
  }
  // Greedy wrapping. A line may always end after a space or next to an ideograph.
  auto emit = [&](std::size_t from, std::size_t to) {
    WrappedLine line;
    line.start = from < cells.size() ? cells[from].index : paragraph.size();
    line.end = to < cells.size() ? cells[to].index : paragraph.size();
    line.ascent = font_size * 0.8f;
    line.descent = font_size * 0.2f;
    GlyphRun run{font, {}};
    float x = 0;
    for (std::size_t i = from; i < to; ++i) {
      if (cells[i].c != U' ' && cells[i].c != U'\t') run.glyphs.push_back({static_cast<std::uint32_t>(cells[i].c), x, 0, cells[i].index, false});
      x += cells[i].advance;
    }
    line.advance = x;
    if (!run.glyphs.empty()) line.runs.push_back(std::move(run));
    result.lines.push_back(std::move(line));
  };
  std::size_t start = 0;
  std::size_t last_break = 0;  // a break opportunity after cell last_break - 1
  float x = 0;
  for (std::size_t i = 0; i < cells.size(); ++i) {
    const bool blank = cells[i].c == U' ' || cells[i].c == U'\t';
    // Blanks never force a wrap and may hang past the width. The test i > start keeps a cut from
    // producing an empty line, however narrow the width. With advance 5 and width 25, "ab cde"
    // overflows at e, is cut after the space, and x restarts at 10 for "cd".
    if (!blank && x + cells[i].advance > wrap_width && i > start) {
      const std::size_t cut = last_break > start ? last_break : i;
      emit(start, cut);
      start = cut;
      x = 0;
      for (std::size_t k = start; k < i; ++k) x += cells[k].advance;
    }
    x += cells[i].advance;
    if (blank || caption_flow::is_ideographic(cells[i].c) ||
        (i + 1 < cells.size() && caption_flow::is_ideographic(cells[i + 1].c))) {
      last_break = i + 1;
    }
  }
  emit(start, cells.size());
  return result;
}

void RecordingPainter::fill_rect(const Rect& rect, const Hsla& color) {
  commands.push_back({Command::fill, rect, color, {}, 0, {}, nullptr});
}

void RecordingPainter::stroke_path(const std::vector<Point>&, float, const Hsla& color) {
  commands.push_back({Command::stroke, {}, color, {}, 0, {}, nullptr});
}

void RecordingPainter::push_clip(const Rect& rect) {
  commands.push_back({Command::push_clip, rect, {}, {}, 0, {}, nullptr});
}

void RecordingPainter::pop_clip() { commands.push_back({Command::pop_clip, {}, {}, {}, 0, {}, nullptr}); }

std::optional<std::string> RecordingPainter::draw_line(const LineLayout& line, Point origin, float line_height, float,
                                                       const std::vector<ColorRun>& runs) {
  if (fail_length && line.len == *fail_length) return "glyph atlas full";
  // The command keeps only a pointer to the line, so the layout must outlive any use of it.
  commands.push_back({Command::line, {}, {}, origin, line_height, runs, &line});
  return std::nullopt;
}

}  // namespace tavik_app::caption_layout
