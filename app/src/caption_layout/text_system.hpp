#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "caption_layout/colors.hpp"
#include "caption_layout/geometry.hpp"

namespace tavik_app::caption_layout {

// The font a glyph run is drawn with; each text system derives its own.
class FontFace {
 public:
  virtual ~FontFace() = default;
};

// One entry per grapheme cluster, in display order (left to right), so byte indices
// decrease along a right-to-left run. A cluster spans from its x to the next entry's x
// (the line's width for the last).
struct Glyph {
  std::uint32_t id = 0;
  float x = 0;             // left edge, from the line's first drawn glyph
  float y = 0;             // from the baseline
  std::uint64_t index = 0; // byte index in the line's text
  bool is_emoji = false;
  bool right_to_left = false;  // the cluster's logical start is at its right edge
};

struct GlyphRun {
  std::shared_ptr<const FontFace> font;
  std::vector<Glyph> glyphs;
};

// The glyphs of one visual line, ready to draw.
struct LineLayout {
  std::vector<GlyphRun> runs;
  std::uint64_t len = 0;  // bytes
  float width = 0;
  float font_size = 0;
  float ascent = 0;
  float descent = 0;
};

using SharedLineLayout = std::shared_ptr<const LineLayout>;

// One line a paragraph wrapped into. Glyph x positions run from the line's start (0);
// byte indices are the paragraph's. `advance` is where the next line would begin.
struct WrappedLine {
  std::vector<GlyphRun> runs;
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  float advance = 0;
  float ascent = 0;
  float descent = 0;
};

struct ShapeResult {
  std::vector<WrappedLine> lines;
  std::optional<std::string> error;  // set when the paragraph could not be shaped
};

// Shapes text: one paragraph (no line feeds) in the user-interface font at a size,
// wrapped at a width in logical pixels, at the text system's own break opportunities.
class TextSystem {
 public:
  virtual ~TextSystem() = default;
  virtual ShapeResult shape_paragraph(std::string_view paragraph, float font_size, float wrap_width) = 0;
};

// A decoration run: `length` bytes of a line drawn in `color`.
struct ColorRun {
  std::uint32_t length = 0;
  Hsla color;

  friend bool operator==(const ColorRun&, const ColorRun&) = default;
};

// Draws into a window's frame; coordinates in logical pixels, origin at the top left.
class Painter {
 public:
  virtual ~Painter() = default;
  virtual void fill_rect(const Rect& rect, const Hsla& color) = 0;
  virtual void stroke_path(const std::vector<Point>& points, float width, const Hsla& color) = 0;
  // Clips what follows to `rect` intersected with the clip in force, until pop_clip.
  virtual void push_clip(const Rect& rect) = 0;
  virtual void pop_clip() = 0;
  // Draws a shaped line with its top-left corner at `origin`, vertically centred in
  // `line_height`, left-aligned in `align_width`; the failure's text when it cannot.
  virtual std::optional<std::string> draw_line(const LineLayout& line, Point origin, float line_height,
                                               float align_width, const std::vector<ColorRun>& runs) = 0;
};

// What a layout needs of the window it lays out for.
struct LayoutWindow {
  float scale_factor = 1;
  TextSystem* text_system = nullptr;
};

}  // namespace tavik_app::caption_layout
