/*
 * Carries out the layout library's drawing calls on a QPainter. Colours are converted on the way,
 * and clips live in the painter's own stack of saved states. A line of text is not shaped again:
 * draw_line() replays the glyph runs stored in its QtLineFace, once per coloured stretch, with a
 * clip that lets only that stretch through.
 */
#include "qt/qt_painter.hpp"

#include <QPainterPath>

#include "caption_layout/line_spans.hpp"
#include "qt/qt_line_face.hpp"

namespace tavik_app::qt {

using caption_layout::Hsla;
using caption_layout::Point;
using caption_layout::Rect;

// Clamped first because fromHslF() gives an invalid colour for components out of range.
QColor to_qcolor(const Hsla& c) {
  auto unit = [](float v) { return std::clamp(static_cast<double>(v), 0.0, 1.0); };
  return QColor::fromHslF(static_cast<float>(unit(c.h)), static_cast<float>(unit(c.s)),
                          static_cast<float>(unit(c.l)), static_cast<float>(unit(c.a)));
}

namespace {

QRectF to_qrect(const Rect& r) { return QRectF(r.x, r.y, r.width, r.height); }

}  // namespace

void QtPainter::fill_rect(const Rect& rect, const Hsla& color) { painter_.fillRect(to_qrect(rect), to_qcolor(color)); }

void QtPainter::stroke_path(const std::vector<Point>& points, float width, const Hsla& color) {
  if (points.empty()) return;
  QPainterPath path(QPointF(points[0].x, points[0].y));
  for (std::size_t i = 1; i < points.size(); ++i) path.lineTo(points[i].x, points[i].y);
  painter_.strokePath(path, QPen(to_qcolor(color), width));
}

// Nested clips intersect, so an inner one cannot widen the outer. The save() here is undone by
// pop_clip(), so the calls must pair up.
void QtPainter::push_clip(const Rect& rect) {
  painter_.save();
  painter_.setClipRect(to_qrect(rect), painter_.hasClipping() ? Qt::IntersectClip : Qt::ReplaceClip);
}

void QtPainter::pop_clip() { painter_.restore(); }

std::optional<std::string> QtPainter::draw_line(const caption_layout::LineLayout& line, Point origin,
                                                float line_height, float,
                                                const std::vector<caption_layout::ColorRun>& runs) {
  if (line.runs.empty()) return std::nullopt;
  // Centres the text's height within the line: with origin.y 10, line height 30, ascent 16 and
  // descent 4, the baseline is 10 + 5 + 16 = 31.
  const float baseline = origin.y + (line_height - (line.ascent + line.descent)) / 2 + line.ascent;
  for (const auto& run : line.runs) {
    // All runs are checked before anything is drawn, so a rejected line leaves no partial text,
    // and the static_cast and front() below hold.
    if (dynamic_cast<const QtLineFace*>(run.font.get()) == nullptr || run.glyphs.empty()) {
      return "the line was not shaped by the Qt text system";
    }
  }
  // Each colour run is drawn through clips over the stretches its clusters occupy: one in a
  // single direction, several where it crosses into text of the other direction.
  std::uint64_t at = 0;
  for (const auto& color_run : runs) {
    const std::uint64_t end = at + color_run.length;
    const auto spans = caption_layout::line_spans(line, at, end);
    at = end;
    for (const auto& span : spans) {
      if (!(span.right > span.left)) continue;
      painter_.save();
      // Three line heights tall, so only the sides cut; marks reaching above or below the line
      // stay whole.
      painter_.setClipRect(QRectF(origin.x + span.left, origin.y - line_height, span.right - span.left, line_height * 3),
                           Qt::IntersectClip);
      painter_.setPen(to_qcolor(color_run.color));
      for (const auto& run : line.runs) {
        const auto* face = static_cast<const QtLineFace*>(run.font.get());
        const auto& first = run.glyphs.front();
        // Recovers how far the layout moved the run since shaping: a first cluster shaped at 12
        // and now at 20 shifts every glyph run of the face by 8.
        const float shift = first.x - face->cluster_x.at(first.id);
        for (const QGlyphRun& glyphs : face->glyph_runs) painter_.drawGlyphRun(QPointF(origin.x + shift, baseline), glyphs);
      }
      painter_.restore();
    }
  }
  return std::nullopt;
}

}  // namespace tavik_app::qt
