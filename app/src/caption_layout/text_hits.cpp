#include "caption_layout/text_hits.hpp"

#include "caption_layout/line_spans.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace tavik_app::caption_layout {

namespace {

void push_rect(std::vector<float>& out, const Rect& r) { out.insert(out.end(), {r.x, r.y, r.width, r.height}); }

float distance_to(const HitLine& line, float y) {
  const float top = total_max(line.origin.y, line.clip.y);
  const float bottom = total_min(line.origin.y + line.line_height, line.clip.bottom());
  if (y < top) return top - y;
  if (y > bottom) return y - bottom;
  return 0;
}

// A point's logical position in a line whose clusters are in display order. Each cluster spans
// from its x to the next cluster's; a left-to-right cluster begins at its left edge, a
// right-to-left one at its right edge, and each ends where the next cluster in the text begins.
std::uint64_t index_in_line(const LineLayout& line, float lx, bool glyph_under_point) {
  const auto clusters = display_clusters(line);
  if (glyph_under_point) {
    if (lx >= line.width) {
      if (!clusters.empty() && clusters.back()->right_to_left) return clusters.back()->index;
      return line.len > 0 ? line.len - 1 : 0;
    }
    std::uint64_t index = 0;
    for (const Glyph* glyph : clusters) {
      if (glyph->x <= lx) index = glyph->index;
    }
    return index;
  }
  if (clusters.empty()) return 0;
  // The cluster under the point (the first or the last beyond the line's ends), then the
  // boundary at the nearer of its edges; a point in the middle takes the left edge.
  std::size_t under = 0;
  while (under + 1 < clusters.size() && clusters[under + 1]->x <= lx) ++under;
  const Glyph& glyph = *clusters[under];
  const float right = under + 1 < clusters.size() ? clusters[under + 1]->x : line.width;
  std::uint64_t end = line.len;
  for (const Glyph* other : clusters) {
    if (other->index > glyph.index) end = std::min(end, other->index);
  }
  const bool left_edge = !(lx - glyph.x > right - lx);
  if (left_edge == glyph.right_to_left) return end;
  // Before the first cluster of a left-to-right line lies the line's start.
  return under == 0 && left_edge ? 0 : glyph.index;
}

}  // namespace

TextHitMap text_hits(const PaintPlan& plan) {
  TextHitMap map;
  map.document = plan.document;
  for (const auto& row : plan.rows) {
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
  std::uint64_t first_index = layout.runs.front().glyphs.front().index;
  for (const Glyph* glyph : display_clusters(layout)) first_index = std::min(first_index, glyph->index);
  const std::uint64_t d = chosen->start + std::max(index, first_index);

  const auto& fragments = document->fragments;
  if (fragments.empty()) return std::nullopt;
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
