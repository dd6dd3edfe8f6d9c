#pragma once

#include <QString>

#include "caption_layout/text_system.hpp"

namespace tavik_app::qt {

// Shapes paragraphs with QTextLayout. Glyph entries of the returned lines are grapheme
// clusters (byte index and x of each cluster); the glyphs Qt shaped ride along in the
// run's face and are what the painter draws.
class QtTextSystem final : public caption_layout::TextSystem {
 public:
  // The user-interface font of the system.
  QtTextSystem();
  // A font file, loaded once; fails (is_valid false) when Qt cannot read it.
  explicit QtTextSystem(const QString& font_file);

  bool is_valid() const { return !family_.isEmpty(); }

  caption_layout::ShapeResult shape_paragraph(std::string_view paragraph, float font_size, float wrap_width) override;

 private:
  QString family_;
};

}  // namespace tavik_app::qt
