#pragma once

#include <cstdint>
#include <vector>

#include "caption_layout/geometry.hpp"
#include "caption_layout/text_system.hpp"

namespace tavik_app::caption_layout {

// Where the clusters whose byte index lies in [start, end) are drawn, left to right, touching
// stretches merged: one span for a logical range inside one direction, several where a
// range crosses from left-to-right into right-to-left text.
std::vector<Span> line_spans(const LineLayout& line, std::uint64_t start, std::uint64_t end);

// The clusters of a line in display order, flattened over its runs.
std::vector<const Glyph*> display_clusters(const LineLayout& line);

}  // namespace tavik_app::caption_layout
