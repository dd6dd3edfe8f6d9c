/*
 * Maps a byte range of a shaped line to horizontal stretches by walking its clusters in display
 * order.
 */
#include "caption_layout/line_spans.hpp"

namespace tavik_app::caption_layout {

std::vector<const Glyph*> display_clusters(const LineLayout& line) {
  std::vector<const Glyph*> out;
  for (const auto& run : line.runs) {
    for (const auto& glyph : run.glyphs) out.push_back(&glyph);
  }
  return out;
}

std::vector<Span> line_spans(const LineLayout& line, std::uint64_t start, std::uint64_t end) {
  std::vector<Span> out;
  const auto clusters = display_clusters(line);
  for (std::size_t k = 0; k < clusters.size(); ++k) {
    const std::uint64_t index = clusters[k]->index;
    if (index < start || index >= end) continue;
    const float left = clusters[k]->x;
    // A cluster ends where the next one on screen begins, and the last at the line's width. As
    // right is copied from that next x, the exact float comparison below can recognise neighbours.
    const float right = k + 1 < clusters.size() ? clusters[k + 1]->x : line.width;
    if (!out.empty() && out.back().right == left) {
      out.back().right = right;
    } else {
      out.push_back({left, right});
    }
  }
  return out;
}

}  // namespace tavik_app::caption_layout
