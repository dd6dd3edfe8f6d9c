/*
 * Turns an anchored piece of text and a pending scroll delta into a pixel position for the current
 * rows. Each call finds the anchor's row, applies and clears the delta, then stores an anchor for
 * the next call. While not detached, the position follows the bottom.
 */
#include "viewport/history_scroll.hpp"

#include <algorithm>

namespace tavik_app::viewport {

float HistoryScroll::position(const std::vector<HistoryRow>& rows, float max_offset) {
  const HistoryRow* anchor_row = nullptr;
  if (anchor) {
    for (const auto& row : rows) {
      if (row.key == anchor->key && row.start <= anchor->offset && anchor->offset < row.end) {
        anchor_row = &row;
        break;
      }
    }
    if (anchor_row == nullptr) {
      for (auto row = rows.rbegin(); row != rows.rend(); ++row) {
        // When no row holds the anchored byte any more, the fragment's last row takes over.
        if (row->key == anchor->key) {
          anchor_row = &*row;
          anchor->offset = row->start;
          break;
        }
      }
    }
  }
  const float base = detached ? (anchor_row ? anchor_row->top - anchor->distance : 0.0f) : max_offset;
  const bool was_detached = detached;
  const bool scrolled = pending_delta != 0.0f;
  const float p = std::clamp(base - pending_delta, 0.0f, max_offset);
  pending_delta = 0;
  // Within half a pixel of the bottom counts as being there, so following resumes.
  detached = p < max_offset - 0.5f;

  if (anchor_row && was_detached && !scrolled && detached) {
    anchor->distance = anchor_row->top - p;
    return p;
  }
  auto at_top = std::find_if(rows.begin(), rows.end(), [&](const HistoryRow& r) { return r.top >= p; });
  if (at_top == rows.end()) at_top = std::find_if(rows.begin(), rows.end(), [&](const HistoryRow& r) { return r.bottom > p; });
  if (at_top == rows.end()) {
    anchor.reset();
  } else {
    anchor = Anchor{at_top->key, at_top->start, at_top->top - p};
  }
  return p;
}

}  // namespace tavik_app::viewport
