/*
 * Adapts a QPainter to the Painter interface of the layout code. It owns nothing: the QPainter
 * must stay active for as long as this object draws, and every push_clip() needs its pop_clip()
 * before other code relies on the painter's state.
 */
#pragma once

#include <QPainter>

#include "caption_layout/text_system.hpp"

namespace tavik_app::qt {

// Paints through a QPainter; lines must come from QtTextSystem.
class QtPainter final : public caption_layout::Painter {
 public:
  explicit QtPainter(QPainter& painter) : painter_(painter) {}

  void fill_rect(const caption_layout::Rect& rect, const caption_layout::Hsla& color) override;
  void stroke_path(const std::vector<caption_layout::Point>& points, float width,
                   const caption_layout::Hsla& color) override;
  void push_clip(const caption_layout::Rect& rect) override;
  void pop_clip() override;
  std::optional<std::string> draw_line(const caption_layout::LineLayout& line, caption_layout::Point origin,
                                       float line_height, float align_width,
                                       const std::vector<caption_layout::ColorRun>& runs) override;

 private:
  QPainter& painter_;
};

// Components outside 0 to 1 are clamped, so a hue of 1.2 becomes 1 and does not wrap round to 0.2.
QColor to_qcolor(const caption_layout::Hsla& color);

}  // namespace tavik_app::qt
