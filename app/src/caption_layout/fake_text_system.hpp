#pragma once

#include <string>
#include <vector>

#include "caption_layout/text_system.hpp"

namespace tavik_app::caption_layout {

// A deterministic monospace text system for tests and benchmarks: every code point is one
// glyph `advance_factor` × font size wide (ideographs twice that). Lines break after a run
// of spaces, around ideographs, or inside a word longer than the width.
class FakeTextSystem final : public TextSystem {
 public:
  explicit FakeTextSystem(float advance_factor = 0.5f) : advance_factor_(advance_factor) {}

  ShapeResult shape_paragraph(std::string_view paragraph, float font_size, float wrap_width) override;

  // Paragraphs containing this text fail to shape.
  std::string fail_on;
  // Every paragraph shaped, in order.
  std::vector<std::string> shaped;

 private:
  float advance_factor_;
};

// A painter that records what it is asked to draw.
class RecordingPainter final : public Painter {
 public:
  struct Command {
    enum Kind { fill, stroke, push_clip, pop_clip, line } kind;
    Rect rect;               // fill, push_clip
    Hsla color;              // fill, stroke
    Point origin;            // line
    float line_height = 0;   // line
    std::vector<ColorRun> runs;
    const LineLayout* layout = nullptr;
  };

  void fill_rect(const Rect& rect, const Hsla& color) override;
  void stroke_path(const std::vector<Point>& points, float width, const Hsla& color) override;
  void push_clip(const Rect& rect) override;
  void pop_clip() override;
  std::optional<std::string> draw_line(const LineLayout& line, Point origin, float line_height, float align_width,
                                       const std::vector<ColorRun>& runs) override;

  std::vector<Command> commands;
  // Lines with this many bytes fail to draw.
  std::optional<std::uint64_t> fail_length;
};

}  // namespace tavik_app::caption_layout
