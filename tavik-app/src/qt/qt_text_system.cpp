/*
 * Shapes and wraps a paragraph with Qt and reports each line in byte offsets of the UTF-8 input. A
 * constructor settles the font family, and shape_paragraph gives an error if there is none. It
 * maps UTF-16 positions to bytes and back, lets QTextLayout break the lines, then builds for each
 * line a QtLineFace holding Qt's glyph runs and one Glyph entry per grapheme cluster. Those
 * entries carry positions for the clusters, while the face keeps the runs themselves.
 */
#include "qt/qt_text_system.hpp"

#include <QFontDatabase>
#include <QFontMetricsF>
#include <QImage>
#include <QTextLayout>

#include <algorithm>

#include "qt/qt_line_face.hpp"
#include "translation_units/text_segmentation.hpp"

namespace tavik_app::qt {

using caption_layout::Glyph;
using caption_layout::GlyphRun;
using caption_layout::ShapeResult;
using caption_layout::WrappedLine;

namespace {

// A device at 72 dots per inch, so that a point size is a size in logical pixels.
QPaintDevice& layout_device() {
  // Built once, on first use, and kept for the life of the program.
  static QImage device = [] {
    QImage image(1, 1, QImage::Format_ARGB32_Premultiplied);
    // 2835 dots per metre × 0.0254 is about 72 dots per inch.
    image.setDotsPerMeterX(2835);
    image.setDotsPerMeterY(2835);
    return image;
  }();
  return device;
}

}  // namespace

QtTextSystem::QtTextSystem() : family_(QFontDatabase::systemFont(QFontDatabase::GeneralFont).family()) {}

QtTextSystem::QtTextSystem(const QString& font_file) {
  const int id = QFontDatabase::addApplicationFont(font_file);
  // On failure family_ stays empty, which shape_paragraph reports as "no font"; the constructor
  // itself signals nothing.
  if (id < 0) return;
  const QStringList families = QFontDatabase::applicationFontFamilies(id);
  if (!families.isEmpty()) family_ = families.front();
}

ShapeResult QtTextSystem::shape_paragraph(std::string_view paragraph, float font_size, float wrap_width) {
  ShapeResult result;
  if (family_.isEmpty()) {
    result.error = "no font";
    return result;
  }
  const QString text = QString::fromUtf8(paragraph.data(), static_cast<qsizetype>(paragraph.size()));
  // Byte offset of every UTF-16 position (and of the end).
  std::vector<std::uint64_t> byte_at(static_cast<std::size_t>(text.size()) + 1, paragraph.size());
  // Only bytes that start a character get an entry of their own; the others keep text.size(). For
  // "aé😀" (7 bytes, 4 UTF-16 units) byte_at is 0, 1, 3, 3, 7, and utf16_at gives 0, 1 and 2 for
  // bytes 0, 1 and 3.
  std::vector<qsizetype> utf16_at(paragraph.size() + 1, text.size());
  {
    std::uint64_t bytes = 0;
    for (qsizetype i = 0; i < text.size(); ++i) {
      byte_at[static_cast<std::size_t>(i)] = bytes;
      utf16_at[bytes] = i;
      const char32_t c = text[i].unicode();
      if (text[i].isHighSurrogate() && i + 1 < text.size()) {
        byte_at[static_cast<std::size_t>(i + 1)] = bytes;
        bytes += 4;
        ++i;
      } else {
        // Lengths are worked out again from the decoded characters, so the offsets match the input
        // only when paragraph is valid UTF-8.
        bytes += c < 0x80 ? 1 : c < 0x800 ? 2 : 3;
      }
    }
  }
  const auto clusters = tavik_core::grapheme_boundaries(paragraph);

  QPaintDevice& device = layout_device();
  QFont font(family_);
  // Cancels the device's resolution: at 72 dots per inch a font_size of 16 stays 16 points, which
  // is 16 pixels.
  font.setPointSizeF(static_cast<qreal>(font_size) * 72.0 / device.logicalDpiY());
  font.setWeight(QFont::Normal);
  font.setStyle(QFont::StyleNormal);
  QTextLayout layout(text, font, &device);
  QTextOption option;
  option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
  layout.setTextOption(option);
  // Without caching, QTextLayout discards most of its layout data at endLayout, and the lines are
  // still queried after that.
  layout.setCacheEnabled(true);
  layout.beginLayout();
  for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
    line.setLineWidth(wrap_width);
  }
  layout.endLayout();

  for (int l = 0; l < layout.lineCount(); ++l) {
    const QTextLine line = layout.lineAt(l);
    const qsizetype from = line.textStart();
    const qsizetype to = from + line.textLength();
    WrappedLine wrapped;
    wrapped.start = byte_at[static_cast<std::size_t>(from)];
    wrapped.end = byte_at[static_cast<std::size_t>(to)];
    wrapped.advance = static_cast<float>(line.horizontalAdvance());
    wrapped.ascent = static_cast<float>(line.ascent());
    wrapped.descent = static_cast<float>(line.descent());
    const float line_x = static_cast<float>(line.x());
    const float baseline = static_cast<float>(line.y() + line.ascent());

    auto face = std::make_shared<QtLineFace>();
    std::vector<float> glyph_x;
    for (QGlyphRun run : line.glyphRuns(static_cast<int>(from), static_cast<int>(to - from))) {
      QList<QPointF> positions = run.positions();
      for (QPointF& p : positions) {
        // Moves the origin to the line's left end on its baseline, so the runs no longer depend on
        // where the line sat in the paragraph.
        p = QPointF(p.x() - line_x, p.y() - baseline);
        glyph_x.push_back(static_cast<float>(p.x()));
      }
      run.setPositions(positions);
      face->glyph_runs.push_back(run);
    }
    std::vector<std::uint64_t> line_clusters;
    // The last boundary is never taken as a start; it only closes the cluster before it.
    for (std::size_t c = 0; c + 1 < clusters.size(); ++c) {
      if (clusters[c] >= wrapped.start && clusters[c] < wrapped.end) line_clusters.push_back(clusters[c]);
    }
    // One glyph per cluster, left to right: the glyphs' own positions are the clusters'.
    // Spaces that end a line may have no glyphs; they follow the line's natural width.
    // Anything else (ligatures, marks, right-to-left text) asks the line, which reshapes
    // it on every call.
    std::sort(glyph_x.begin(), glyph_x.end());
    // Counts the one-byte spaces and tabs that end the line. For "hi  " bytes 3 and 2 count and
    // the "i" stops the loop, giving 2; a space with a combining mark is longer than one byte and
    // stops it too.
    std::size_t trailing = 0;
    while (trailing < line_clusters.size()) {
      const std::uint64_t byte = line_clusters[line_clusters.size() - 1 - trailing];
      const std::uint64_t next = line_clusters.size() - trailing < line_clusters.size()
                                     ? line_clusters[line_clusters.size() - trailing]
                                     : wrapped.end;
      if (next - byte != 1 || (paragraph[byte] != ' ' && paragraph[byte] != '\t')) break;
      ++trailing;
    }
    const float natural = static_cast<float>(line.naturalTextWidth());
    const auto before_trailing = static_cast<std::size_t>(
        std::count_if(glyph_x.begin(), glyph_x.end(), [&](float x) { return x < natural - 0.01f; }));
    const std::size_t leading_clusters = line_clusters.size() - trailing;
    // Both counts must agree: the glyphs left of the natural width match the clusters before the
    // trailing spaces, and the total shows that those spaces have either no glyphs or one each.
    const bool one_to_one = !text.isRightToLeft() && before_trailing == leading_clusters &&
                            (glyph_x.size() == leading_clusters || glyph_x.size() == line_clusters.size());
    const float space = static_cast<float>(QFontMetricsF(font, &device).horizontalAdvance(QLatin1Char(' ')));
    GlyphRun entries{face, {}};
    for (std::size_t c = 0; c < line_clusters.size(); ++c) {
      const std::uint64_t byte = line_clusters[c];
      float x = 0;
      if (!one_to_one) {
        x = static_cast<float>(line.cursorToX(static_cast<int>(utf16_at[byte]))) - line_x;
      } else if (c < glyph_x.size()) {
        x = glyph_x[c];
      } else {
        // With "h" at 0, "i" at 8, a natural width of 12 and a space of 4, two trailing spaces
        // without glyphs land at 12 and 16.
        x = natural + space * static_cast<float>(c - glyph_x.size());
      }
      // The glyph id is the cluster's index in face->cluster_x, so it must be taken before the
      // push_back below.
      entries.glyphs.push_back(Glyph{static_cast<std::uint32_t>(face->cluster_x.size()), x, 0, byte, false});
      face->cluster_x.push_back(x);
    }
    if (!entries.glyphs.empty()) wrapped.runs.push_back(std::move(entries));
    result.lines.push_back(std::move(wrapped));
  }
  // A result without an error has at least one line, even if the layout made none.
  if (result.lines.empty()) result.lines.push_back(WrappedLine{});
  return result;
}

}  // namespace tavik_app::qt
