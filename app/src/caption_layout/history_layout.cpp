/*
 * Lays out the history view in two passes. The first shapes the non-empty rows and stacks them
 * downward in content coordinates; the second subtracts the scroll position and emits paint rows
 * for the entries that meet the view. Between them, history_scroll works out that position from
 * the per-line table in history_rows and the largest offset. project must run first, as it
 * prepares the lanes that the stack is built from.
 */
#include <algorithm>

#include "caption_layout/caption_layout.hpp"

namespace tavik_app::caption_layout {

namespace {

constexpr float kMargin = 6;
constexpr float kGroupGap = 2;

// One shaped row in the stack. row points into lanes, so the lanes must stay unchanged while
// entries are in use; y is measured from the content's top, before scrolling.
struct StackedEntry {
  const ProjectedRow* row;
  ShapeKey key;
  float y;
  float height;
  LaneMetrics metrics;
};

}  // namespace

PaintPlan CaptionLayout::prepare_history(Rect bounds, const std::vector<DisplaySource>& input,
                                         const std::string& requested_mode, const LayoutWindow& window,
                                         float original_font_size, float translation_font_size,
                                         float line_height_factor) {
  project(input, requested_mode, bounds.width, bounds.height, original_font_size, translation_font_size,
          line_height_factor);
  const float scale = window.scale_factor;
  const LaneMetrics metrics[2] = {lane_metrics(original_font_size, line_height_factor, scale, bounds.width),
                                  lane_metrics(translation_font_size, line_height_factor, scale, bounds.width)};

  std::vector<StackedEntry> entries;
  float y = 0;
  for (const auto& lane : lanes) {
    for (const auto& group : lane.groups) {
      for (const auto& row : group.rows) {
        if (row.text.document.text.empty()) continue;
        const LaneMetrics& m = metrics[row.kind];
        const ShapeKey key{lane.source, group.id, row.kind};
        ShapedText& entry = shaped_entry(key);
        entry.reshape(row.text.document.text, *window.text_system, m.font_size, m.wrap_width);
        const float height = m.line_height * static_cast<float>(entry.lines.size());
        entries.push_back({&row, key, y, height, m});
        y += height;
      }
      y += kGroupGap;
    }
  }
  // A gap follows every group, the last included, so one is taken off; with no groups the result
  // is held at 0.
  const float content = std::max(y - kGroupGap, 0.0f);

  // New text alone does not trigger a rebuild here: with equal metrics the table stays as it is
  // until history_metrics is reset.
  if (!history_metrics || history_metrics->first != metrics[0] || history_metrics->second != metrics[1]) {
    history_rows.clear();
    for (const auto& e : entries) {
      const auto& lines = shaped.at(e.key).lines;
      for (const auto& fragment : e.row->text.document.fragments) {
        std::size_t k = 0;
        while (k < lines.size() && lines[k].end <= fragment.start) ++k;
        for (; k < lines.size() && lines[k].start < fragment.end; ++k) {
          const std::uint64_t lo = std::max(lines[k].start, fragment.start);
          const std::uint64_t hi = std::min(lines[k].end, fragment.end);
          if (lo >= hi) continue;
          const float top = e.y + e.metrics.line_height * static_cast<float>(k);
          history_rows.push_back({fragment.key, lo - fragment.start, hi - fragment.start, top,
                                  top + e.metrics.line_height});
        }
      }
    }
    history_metrics = std::make_pair(metrics[0], metrics[1]);
  }

  const float top = bounds.y + kMargin;
  const float view = std::max(bounds.height - 2 * kMargin, 1.0f);
  const float max_offset = std::max(content - view, 0.0f);
  const float p = history_scroll.position(history_rows, max_offset);
  // Content shorter than the view sits at its bottom: view 100 and content 60 shift by 40, while
  // max_offset is 0.
  const float shift = std::max(view - content, 0.0f);

  PaintPlan plan{{}, history_document, std::nullopt};
  const Rect clip{bounds.x, top, bounds.width, view};
  for (const auto& e : entries) {
    const float screen_y = top + shift + e.y - p;
    if (screen_y >= top + view || screen_y + e.height <= top) continue;
    const std::size_t first_new = plan.rows.size();
    push_line_rows(shaped.at(e.key).lines, {bounds.x + kMargin, screen_y, e.metrics.wrap_width, e.height},
                   e.row->text.runs, clip, e.metrics.line_height, e.metrics.padding, std::nullopt, plan.rows);
    for (std::size_t j = first_new; j < plan.rows.size(); ++j) {
      auto& added = plan.rows[j];
      // text_range counts from the row's own text; base 40 turns 3..9 into 43..49 in the document.
      added.document_range = ByteRange{added.text_range.first + e.row->base, added.text_range.second + e.row->base};
    }
  }
  // During a selection, rows cut by the view's edge are dropped, with 0.01 to absorb float
  // rounding. This comes before extend_edge_rows so that the extension goes to rows that remain.
  if (selection_active) {
    std::erase_if(plan.rows, [](const PaintRow& row) {
      return row.origin.y < row.clip.y - 0.01f || row.origin.y + row.line_height > row.clip.bottom() + 0.01f;
    });
  }
  extend_edge_rows(plan.rows, bounds.y, bounds.height);
  return plan;
}

}  // namespace tavik_app::caption_layout
