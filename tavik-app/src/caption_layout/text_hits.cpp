/*
 * Turns a painted caption plan into what pointer handling needs: a way from a point to a place in
 * the text, and flat lists of the rectangles that rows and their text cover. text_hits keeps the
 * rows that show document text; TextHitMap::position picks one of those lines, finds an index
 * within it, adds the line's document start and turns the sum into a fragment key and offset. Each
 * rectangle in the lists takes four floats.
 */
#include "caption_layout/text_hits.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace tavik_app::caption_layout {

namespace {

void push_rect(std::vector<float>& out, const Rect& r) { out.insert(out.end(), {r.x, r.y, r.width, r.height}); }

// Zero anywhere in the line's visible band, both edges included, so a y on the border between two
// lines is at distance 0 from both.
float distance_to(const HitLine& line, float y) {
  const float top = total_max(line.origin.y, line.clip.y);
  const float bottom = total_min(line.origin.y + line.line_height, line.clip.bottom());
  if (y < top) return top - y;
  if (y > bottom) return y - bottom;
  return 0;
}

// lx counts from the line's left edge. With glyph_under_point the answer is the last glyph
// starting at or before lx; otherwise it is the nearest boundary, ties going to the earlier one:
// with glyphs at 0 and 10, lx 5 gives the first index and lx 6 the second.
std::uint64_t index_in_line(const LineLayout& line, float lx, bool glyph_under_point) {
  if (glyph_under_point) {
    if (lx >= line.width) return line.len > 0 ? line.len - 1 : 0;
    std::uint64_t index = 0;
    for (const auto& run : line.runs) {
      for (const auto& glyph : run.glyphs) {
        if (glyph.x <= lx) index = glyph.index;
      }
    }
    return index;
  }
  std::uint64_t previous_index = 0;
  float previous_x = 0;
  for (const auto& run : line.runs) {
    for (const auto& glyph : run.glyphs) {
      if (glyph.x >= lx) return glyph.x - lx < lx - previous_x ? glyph.index : previous_index;
      previous_index = glyph.index;
      previous_x = glyph.x;
    }
  }
  // Past the last glyph's start the line's end is the next boundary, at its width; the
  // nearer of the two wins (for a one-byte line: beyond half the width gives 1).
  return line.width - lx < lx - previous_x ? line.len : previous_index;
}

}  // namespace

TextHitMap text_hits(const PaintPlan& plan) {
  TextHitMap map;
  map.document = plan.document;
  for (const auto& row : plan.rows) {
    // The negated comparison also drops a row whose width is NaN.
    if (!row.document_range || !row.line || !(row.line->width > 0)) continue;
    if (!(row.origin.y + row.line_height > row.clip.y && row.origin.y < row.clip.bottom())) continue;
    map.lines.push_back({row.line, row.document_range->first, row.document_range->second, row.origin, row.clip,
                         row.line_height});
  }
  return map;
}

std::optional<selection::TextHit> TextHitMap::position(Point point, bool nearest, bool glyph_under_point) const {
  const HitLine* chosen = nullptr;
  if (nearest) {
    float best = std::numeric_limits<float>::infinity();
    for (const auto& line : lines) {
      const float d = distance_to(line, point.y);
      // The strict comparison keeps the earlier line on a tie.
      if (chosen == nullptr || d < best) {
        chosen = &line;
        best = d;
      }
    }
  } else {
    for (const auto& line : lines) {
      const Rect& c = line.clip;
      if (distance_to(line, point.y) == 0 && line.origin.x <= point.x &&
          point.x < line.origin.x + line.line->width && c.x <= point.x && point.x < c.right() && c.y <= point.y &&
          point.y < c.bottom()) {
        chosen = &line;
        break;
      }
    }
  }
  if (chosen == nullptr) return std::nullopt;
  const LineLayout& layout = *chosen->line;
  if (layout.runs.empty() || layout.runs.front().glyphs.empty()) return std::nullopt;
  const std::uint64_t index = index_in_line(layout, point.x - chosen->origin.x, glyph_under_point);
  // Left of the first glyph the index is 0, so it is raised to that glyph's own index.
  const std::uint64_t d = chosen->start + std::max(index, layout.runs.front().glyphs.front().index);

  const auto& fragments = document->fragments;
  if (fragments.empty()) return std::nullopt;
  // Relies on fragments being ordered by end. With fragments 0 to 5 and 6 to 10, d = 5 is offset 5
  // of the first and d = 6 is offset 0 of the second; a d beyond them all is clamped to the last
  // one's length.
  auto fragment = std::find_if(fragments.begin(), fragments.end(), [&](const auto& f) { return f.end >= d; });
  if (fragment == fragments.end()) fragment = fragments.end() - 1;
  const std::uint64_t length = fragment->end > fragment->start ? fragment->end - fragment->start : 0;
  const std::uint64_t into = d > fragment->start ? d - fragment->start : 0;
  return selection::TextHit{fragment->key, std::min(length, into)};
}

std::vector<float> hit_regions(const PaintPlan& plan) {
  std::vector<float> out;
  for (const auto& row : plan.rows) {
    if (auto box = row.box()) push_rect(out, *box);
  }
  return out;
}

std::vector<float> text_regions(const PaintPlan& plan) {
  std::vector<float> out;
  for (const auto& row : plan.rows) {
    if (!row.document_range || !row.line || row.line->len == 0) continue;
    const Rect r = intersect({row.origin.x, row.origin.y, row.line->width, row.line_height}, row.clip);
    if (r.width > 0 && r.height > 0) push_rect(out, r);
  }
  return out;
}

}  // namespace tavik_app::caption_layout
