#pragma once

#include <QGlyphRun>
#include <QList>

#include <vector>

#include "caption_layout/text_system.hpp"

namespace tavik_app::qt {

// What Qt shaped for one line: its glyph runs (positions from the line's start, y from the
// baseline) and the x of each cluster entry, by the entry's id, before the layout shifted it.
struct QtLineFace final : caption_layout::FontFace {
  QList<QGlyphRun> glyph_runs;
  std::vector<float> cluster_x;
};

}  // namespace tavik_app::qt
