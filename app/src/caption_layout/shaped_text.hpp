#pragma once

#include <compare>
#include <cstdint>
#include <string>
#include <vector>

#include "caption_layout/text_system.hpp"

namespace tavik_app::caption_layout {

// A lane label uses (source, 0, 2), a live row (source, 0, kind), a history row
// (source, group id, kind).
struct ShapeKey {
  std::uint32_t source = 0;
  std::uint64_t group = 0;
  std::uint8_t kind = 0;

  friend auto operator<=>(const ShapeKey&, const ShapeKey&) = default;
};

// One visual line of a shaped text: bytes [start, end) of the text, leading blanks
// included; the line feeds between paragraphs belong to no line.
struct ShapedLine {
  SharedLineLayout layout;
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  float width = 0;
};

// The visual lines of one text at a font size and wrap width, reshaped paragraph by
// paragraph: a text that grows at its end reshapes only its last paragraph.
struct ShapedText {
  std::string text;
  std::vector<ShapedLine> lines;
  float font_size = 0;
  float wrap_width = 0;

  // Brings the entry up to date. A paragraph the text system cannot shape gets no lines
  // and one "Tavik: subtitle layout: " line on standard error.
  void reshape(std::string_view new_text, TextSystem& text_system, float new_font_size, float new_wrap_width);
};

// Cuts one wrapped line into a visual line whose leading spaces and tabs are not drawn
// (its byte range still covers them). `paragraph` is the text the line's bytes index.
ShapedLine visual_line(const WrappedLine& wrapped, std::string_view paragraph, float font_size);

}  // namespace tavik_app::caption_layout
