#include "qt/qt_text_system.hpp"

#include <QFontDatabase>
#include <QFontMetricsF>
#include <QImage>
#include <QTextLayout>

#include <algorithm>

#include "caption_layout/emoji.hpp"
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
  static QImage device = [] {
    QImage image(1, 1, QImage::Format_ARGB32_Premultiplied);
    image.setDotsPerMeterX(2835);
    image.setDotsPerMeterY(2835);
    return image;
  }();
  return device;
}

// A cluster's stretch of its line, from the glyphs Qt shaped for it alone.
struct ClusterBox {
  float left = 0;
  float right = 0;
  bool right_to_left = false;
  bool drawn = false;  // has glyphs
};

// Cluster positions for a line with right-to-left runs, left to right. Asking the line for a
// cluster's glyphs gives their place on screen whatever the direction of the run around them.
// A word (with the blank after it) is asked for at once: when it comes back as one run with
// one glyph per cluster, in the text's order, each glyph is its cluster; otherwise each of its
// clusters is asked for alone. Clusters that share one glyph (a ligature) share its width;
// clusters without glyphs (spaces at a wrap) sit where the cluster before them ends.
std::vector<Glyph> bidi_clusters(const QTextLine& line, std::string_view paragraph,
                                 const std::vector<std::uint64_t>& clusters, std::uint64_t end,
                                 const std::vector<qsizetype>& utf16_at) {
  const float line_x = static_cast<float>(line.x());
  auto utf16_of = [&](std::size_t c) { return utf16_at[c < clusters.size() ? clusters[c] : end]; };
  auto runs_of = [&](std::size_t from, std::size_t to) {
    return line.glyphRuns(static_cast<int>(utf16_of(from)), static_cast<int>(utf16_of(to) - utf16_of(from)));
  };
  auto blank = [&](std::size_t c) {
    const std::uint64_t next = c + 1 < clusters.size() ? clusters[c + 1] : end;
    return next - clusters[c] == 1 && (paragraph[clusters[c]] == ' ' || paragraph[clusters[c]] == '\t');
  };
  std::vector<ClusterBox> boxes(clusters.size());
  auto place = [&](ClusterBox& box, const QGlyphRun& run, const QList<QPointF>& advances, qsizetype g) {
    const float left = static_cast<float>(run.positions()[g].x()) - line_x;
    const float right = left + static_cast<float>(g < advances.size() ? advances[g].x() : 0.0);
    box.left = box.drawn ? std::min(box.left, left) : left;
    box.right = box.drawn ? std::max(box.right, right) : right;
    box.drawn = true;
    box.right_to_left = run.isRightToLeft();
  };
  for (std::size_t c = 0; c < clusters.size();) {
    std::size_t stop = c;
    while (stop < clusters.size() && !blank(stop)) ++stop;
    if (stop < clusters.size()) ++stop;
    const QList<QGlyphRun> word = runs_of(c, stop);
    bool one_to_one = word.size() == 1 && word.front().glyphIndexes().size() == static_cast<qsizetype>(stop - c);
    if (one_to_one) {
      const QGlyphRun& run = word.front();
      const QList<QPointF> positions = run.positions();
      for (qsizetype g = 1; g < positions.size() && one_to_one; ++g) {
        const qreal step = positions[g].x() - positions[g - 1].x();
        one_to_one = run.isRightToLeft() ? step < 0 : step > 0;
      }
      if (one_to_one) {
        const QList<QPointF> advances = run.rawFont().advancesForGlyphIndexes(run.glyphIndexes());
        for (std::size_t k = c; k < stop; ++k) place(boxes[k], run, advances, static_cast<qsizetype>(k - c));
      }
    }
    for (std::size_t k = c; k < stop && !one_to_one; ++k) {
      for (const QGlyphRun& run : runs_of(k, k + 1)) {
        const QList<QPointF> advances = run.rawFont().advancesForGlyphIndexes(run.glyphIndexes());
        for (qsizetype g = 0; g < run.glyphIndexes().size(); ++g) place(boxes[k], run, advances, g);
      }
    }
    c = stop;
  }
  for (std::size_t c = 0; c < boxes.size();) {
    std::size_t shared = c + 1;
    while (shared < boxes.size() && boxes[c].drawn && boxes[shared].drawn && boxes[shared].left == boxes[c].left &&
           boxes[shared].right == boxes[c].right) {
      ++shared;
    }
    const float left = boxes[c].left;
    const float step = (boxes[c].right - left) / static_cast<float>(shared - c);
    for (std::size_t k = c; k < shared; ++k) {
      const auto slot = static_cast<float>(boxes[k].right_to_left ? shared - 1 - k : k - c);
      boxes[k].left = left + step * slot;
      boxes[k].right = boxes[k].left + step;
    }
    c = shared;
  }
  // Display order: by left edge; an empty cluster in a right-to-left run sits left of the
  // cluster it follows, which starts at the same x.
  std::vector<std::pair<Glyph, bool>> placed;  // cluster, empty and right-to-left
  for (std::size_t c = 0; c < boxes.size(); ++c) {
    bool empty_rtl = false;
    if (!boxes[c].drawn && c > 0) {
      const ClusterBox& before = boxes[c - 1];
      boxes[c].left = before.right_to_left ? before.left : before.right;
      boxes[c].right_to_left = before.right_to_left;
      empty_rtl = before.right_to_left;
    }
    placed.push_back({Glyph{0, boxes[c].left, 0, clusters[c], false, boxes[c].right_to_left}, empty_rtl});
  }
  std::stable_sort(placed.begin(), placed.end(), [](const auto& a, const auto& b) {
    return a.first.x < b.first.x || (a.first.x == b.first.x && a.second && !b.second);
  });
  std::vector<Glyph> out;
  for (const auto& [glyph, empty_rtl] : placed) out.push_back(glyph);
  return out;
}

// Cluster positions for a line without right-to-left runs. With one glyph per cluster the
// glyphs' own positions are the clusters'; spaces that end a line may have no glyphs and
// follow the line's natural width. Anything else (ligatures, marks) asks the line, which
// reshapes it on every call.
std::vector<Glyph> left_to_right_clusters(const QTextLine& line, std::string_view paragraph,
                                          const std::vector<std::uint64_t>& clusters, std::uint64_t end,
                                          std::vector<float> glyph_x, const QFont& font,
                                          const std::vector<qsizetype>& utf16_at) {
  std::sort(glyph_x.begin(), glyph_x.end());
  std::size_t trailing = 0;
  while (trailing < clusters.size()) {
    const std::uint64_t byte = clusters[clusters.size() - 1 - trailing];
    const std::uint64_t next = clusters.size() - trailing < clusters.size() ? clusters[clusters.size() - trailing] : end;
    if (next - byte != 1 || (paragraph[byte] != ' ' && paragraph[byte] != '\t')) break;
    ++trailing;
  }
  const float natural = static_cast<float>(line.naturalTextWidth());
  const auto before_trailing = static_cast<std::size_t>(
      std::count_if(glyph_x.begin(), glyph_x.end(), [&](float x) { return x < natural - 0.01f; }));
  const std::size_t leading_clusters = clusters.size() - trailing;
  const bool one_to_one = before_trailing == leading_clusters &&
                          (glyph_x.size() == leading_clusters || glyph_x.size() == clusters.size());
  const float space = static_cast<float>(QFontMetricsF(font, &layout_device()).horizontalAdvance(QLatin1Char(' ')));
  const float line_x = static_cast<float>(line.x());
  std::vector<Glyph> out;
  for (std::size_t c = 0; c < clusters.size(); ++c) {
    const std::uint64_t byte = clusters[c];
    float x = 0;
    if (!one_to_one) {
      x = static_cast<float>(line.cursorToX(static_cast<int>(utf16_at[byte]))) - line_x;
    } else if (c < glyph_x.size()) {
      x = glyph_x[c];
    } else {
      x = natural + space * static_cast<float>(c - glyph_x.size());
    }
    out.push_back(Glyph{0, x, 0, byte, false, false});
  }
  return out;
}

}  // namespace

QtTextSystem::QtTextSystem() : family_(QFontDatabase::systemFont(QFontDatabase::GeneralFont).family()) {}

QtTextSystem::QtTextSystem(const QString& font_file) {
  const int id = QFontDatabase::addApplicationFont(font_file);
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
        bytes += c < 0x80 ? 1 : c < 0x800 ? 2 : 3;
      }
    }
  }
  const auto clusters = tavik_core::grapheme_boundaries(paragraph);

  QPaintDevice& device = layout_device();
  QFont font(family_);
  font.setPointSizeF(static_cast<qreal>(font_size) * 72.0 / device.logicalDpiY());
  font.setWeight(QFont::Normal);
  font.setStyle(QFont::StyleNormal);
  QTextLayout layout(text, font, &device);
  QTextOption option;
  option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
  // Captions are drawn from the box's left edge whatever the paragraph's direction.
  option.setAlignment(Qt::AlignLeft | Qt::AlignAbsolute);
  layout.setTextOption(option);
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
    bool bidi = false;
    for (QGlyphRun run : line.glyphRuns(static_cast<int>(from), static_cast<int>(to - from))) {
      bidi = bidi || run.isRightToLeft();
      QList<QPointF> positions = run.positions();
      for (QPointF& p : positions) {
        p = QPointF(p.x() - line_x, p.y() - baseline);
        glyph_x.push_back(static_cast<float>(p.x()));
      }
      run.setPositions(positions);
      face->glyph_runs.push_back(run);
    }
    std::vector<std::uint64_t> line_clusters;
    for (std::size_t c = 0; c + 1 < clusters.size(); ++c) {
      if (clusters[c] >= wrapped.start && clusters[c] < wrapped.end) line_clusters.push_back(clusters[c]);
    }
    GlyphRun entries{face, {}};
    if (bidi) {
      entries.glyphs = bidi_clusters(line, paragraph, line_clusters, wrapped.end, utf16_at);
    } else {
      entries.glyphs = left_to_right_clusters(line, paragraph, line_clusters, wrapped.end, glyph_x, font, utf16_at);
    }
    for (auto& glyph : entries.glyphs) {
      const auto cluster = std::upper_bound(clusters.begin(), clusters.end(), glyph.index);
      const std::uint64_t cluster_end = cluster == clusters.end() ? paragraph.size() : *cluster;
      glyph.is_emoji = caption_layout::is_emoji_cluster(paragraph.substr(glyph.index, cluster_end - glyph.index));
      glyph.id = static_cast<std::uint32_t>(face->cluster_x.size());
      face->cluster_x.push_back(glyph.x);
    }
    if (!entries.glyphs.empty()) wrapped.runs.push_back(std::move(entries));
    result.lines.push_back(std::move(wrapped));
  }
  if (result.lines.empty()) result.lines.push_back(WrappedLine{});
  return result;
}

}  // namespace tavik_app::qt
