/*
 * Turns a CaptionFrame into a layout plan and then into drawing calls. prepaint_captions picks the
 * history or live layout, and paint_captions consumes the resulting plan, publishing the hit map
 * that later pointer handling reads. The background and close control are separate helpers that
 * work from the window bounds alone or with the frame.
 */
#include "desktop/caption_canvas.hpp"

#include <algorithm>
#include <cmath>

namespace tavik_app::desktop {

using caption_layout::Hsla;

PaintPlan prepaint_captions(const CaptionFrame& frame, Rect bounds, const caption_layout::LayoutWindow& window) {
  auto& layout = *frame.layout;
  bool history = false;
  if (frame.active) {
    // During a selection the view it began in stays, whatever the scroll state says.
    if (layout.selection_active) {
      history = !layout.selection_in_live;
    } else {
      // A positive pending delta is enough to switch to history, even while it is not yet
      // detached.
      history = layout.history_scroll.detached || layout.history_scroll.pending_delta > 0;
    }
  }
  if (history) {
    return layout.prepare_history(bounds, frame.sources, frame.mode, window, frame.original_font_size,
                                  frame.translation_font_size, frame.line_height);
  }
  return layout.prepare(bounds, frame.sources, frame.mode, window, frame.original_font_size,
                        frame.translation_font_size, frame.line_height);
}

void paint_captions(const CaptionFrame& frame, PaintPlan plan, caption_layout::Painter& painter,
                    const DesktopCalls& desktop) {
  *frame.hit_state = caption_layout::text_hits(plan);
  // Selection offsets are bytes in one document, so they mark nothing in a plan built from
  // another.
  if (frame.selection && frame.selection_colors && frame.selection->document == plan.document) {
    plan.selection_colors = frame.selection_colors;
    const auto start = frame.selection->start;
    const auto end = frame.selection->end;
    for (auto& row : plan.rows) {
      if (!row.document_range) continue;
      const auto [row_start, row_end] = *row.document_range;
      // Clips the selection to the row and makes it row-relative: selection 5..12 on row 8..20
      // gives 8..12, stored as 0..4. A row starting at 12 gets no mark.
      const auto from = std::max(start, row_start);
      const auto to = std::min(row_end, end);
      if (from < to) row.selected = selection::ByteRange{from - row_start, to - row_start};
    }
  }
  if (!frame.preview_present) {
    const auto hit = caption_layout::hit_regions(plan);
    const auto text = caption_layout::text_regions(plan);
    // Each region takes four array elements, so the counts passed are a quarter of the sizes.
    desktop.hit_regions(hit.data(), static_cast<std::intptr_t>(hit.size() / 4), text.data(),
                        static_cast<std::intptr_t>(text.size() / 4), frame.visibility_revision);
  }
  plan.paint(!frame.active, painter, frame.background_opacity);
  // Comes after painting, so the revision is reported only once its drawing calls are made.
  if (frame.visible) desktop.present(frame.visibility_revision);
}

Rect background_layer(Rect bounds) { return {bounds.x + 2, bounds.y, bounds.width - 4, bounds.height - 2}; }

Rect close_control(Rect bounds) { return {bounds.right() - 6 - 22, bounds.y + 4, 22, 22}; }

void paint_background(const CaptionFrame& frame, Rect bounds, caption_layout::Painter& painter) {
  if (!frame.active) return;
  // Rounds down to a step of 1/255: 0.5 becomes 127/255, and anything below 1/255 becomes 0 and
  // draws nothing.
  const float alpha = std::trunc(frame.background_opacity * 255) / 255;
  if (alpha > 0) painter.fill_rect(background_layer(bounds), Hsla{0, 0, 0, alpha});
}

// The strokes cross in an 8 by 8 box near the top right: in a 22-wide control, x runs from 12 to
// 20 and y from 2 to 10.
void paint_close_glyph(Rect control, bool hovered, caption_layout::Painter& painter) {
  const Hsla color = hovered ? caption_layout::rgba_to_hsla(0xFFB6B6FF) : caption_layout::kWhite;
  const float x = control.x;
  const float y = control.y;
  const float w = control.width;
  painter.stroke_path({{x + w - 10, y + 2}, {x + w - 2, y + 10}}, 1.5f, color);
  painter.stroke_path({{x + w - 2, y + 2}, {x + w - 10, y + 10}}, 1.5f, color);
}

}  // namespace tavik_app::desktop
