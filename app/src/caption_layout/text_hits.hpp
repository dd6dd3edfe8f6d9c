#pragma once

#include <optional>
#include <vector>

#include "caption_layout/caption_layout.hpp"

namespace tavik_app::caption_layout {

// One painted text row as the hit map sees it.
struct HitLine {
  SharedLineLayout line;
  std::uint64_t start = 0;  // the row's bytes in the document
  std::uint64_t end = 0;
  Point origin;
  Rect clip;
  float line_height = 0;
};

// Turns window points into positions in the document of the last painted frame.
struct TextHitMap {
  std::vector<HitLine> lines;
  selection::SharedDocument document = std::make_shared<selection::SelectionDocument>();

  // The text position at a point: exactly on a line, or on the nearest line when `nearest`;
  // the glyph under the point, or the nearest glyph boundary.
  std::optional<selection::TextHit> position(Point point, bool nearest, bool glyph_under_point) const;
};

TextHitMap text_hits(const PaintPlan& plan);
// Four floats (x, y, width, height) per rectangle: the boxes of every row, labels included.
std::vector<float> hit_regions(const PaintPlan& plan);
// Four floats per rectangle: where text is drawn, clipped, without padding.
std::vector<float> text_regions(const PaintPlan& plan);

}  // namespace tavik_app::caption_layout
