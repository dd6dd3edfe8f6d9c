/*
 * Draws a finished plan through a Painter, row by row, and keeps nothing between calls. Each row
 * goes down in layers: the optional background box, the selection rectangles, then the text, so
 * that later layers cover earlier ones. Selected text changes colour by cutting the row's colour
 * runs at the selection's ends; the shaped line is left as it is.
 */
#include <algorithm>
#include <cmath>
#include <cstdio>

#include "caption_layout/caption_layout.hpp"
#include "caption_layout/line_spans.hpp"

namespace tavik_app::caption_layout {

namespace {

// The runs with [start, end) recoloured; empty pieces dropped.
std::vector<ColorRun> split_at_selection(const std::vector<ColorRun>& runs, std::uint64_t start, std::uint64_t end,
                                         const Hsla& selected) {
  std::vector<ColorRun> out;
  std::uint64_t a = 0;
  for (const auto& run : runs) {
    const std::uint64_t b = a + run.length;
    // Clamping both ends into this run's bytes lets one rule cover runs before, across and after
    // the selection. Runs of 5 and 5 bytes with selection [3, 7) give 3 plain, 2 selected, 2
    // selected, 3 plain: still 10 bytes in all.
    const std::uint64_t s = std::clamp(start, a, b);
    const std::uint64_t e = std::clamp(end, a, b);
    if (s > a) out.push_back({static_cast<std::uint32_t>(s - a), run.color});
    if (e > s) out.push_back({static_cast<std::uint32_t>(e - s), selected});
    if (b > e) out.push_back({static_cast<std::uint32_t>(b - e), run.color});
    a = b;
  }
  return out;
}

}  // namespace

void PaintPlan::paint(bool draw_row_boxes, Painter& painter, float background_opacity) const {
  if (rows.empty()) return;
  // The alpha byte by truncation, saturating at both ends (NaN gives 0).
  const float product = background_opacity * 255.0f;
  const std::uint32_t alpha = product >= 255.0f ? 255u : product > 0.0f ? static_cast<std::uint32_t>(product) : 0u;
  // Only the low byte of the RRGGBBAA value is set, so the box is black; opacity 0.65 gives
  // 165.75, cut to 165.
  const Hsla box_color = rgba_to_hsla(alpha);
  std::optional<Hsla> highlight;
  std::optional<Hsla> selected_text;
  if (selection_colors) {
    highlight = rgba_to_hsla(selection_colors->background);
    selected_text = rgba_to_hsla(selection_colors->foreground);
  }
  for (const auto& row : rows) {
    if (draw_row_boxes) {
      if (auto box = row.painted_box()) painter.fill_rect(*box, box_color);
    }
    painter.push_clip(row.clip);
    const std::vector<ColorRun>* colors = &row.colors;
    std::vector<ColorRun> split;
    if (row.selected && highlight && row.line) {
      const auto [start, end] = *row.selected;
      // One rectangle per stretch: a range that crosses a change of direction is not contiguous on screen.
      for (const Span& span : line_spans(*row.line, start, end)) {
        painter.fill_rect({row.origin.x + span.left, row.origin.y, span.right - span.left, row.line_height},
                          *highlight);
      }
      split = split_at_selection(row.colors, start, end, *selected_text);
      colors = &split;
    }
    if (row.line) {
      if (auto failure = painter.draw_line(*row.line, row.origin, row.line_height, row.clip.width, *colors)) {
        std::fprintf(stderr, "Tavik: subtitle paint: %s\n", failure->c_str());
      }
    }
    // Reached after a failed draw_line too, so the row's clip does not stay in force for the rows
    // below.
    painter.pop_clip();
  }
}

}  // namespace tavik_app::caption_layout
