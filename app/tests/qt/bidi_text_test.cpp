/*
 * Checks that right-to-left and mixed captions are painted, hit and selected where a reader sees
 * them. A Frame lays out one caption with a real QtTextSystem and records the bytes of each word;
 * line_spans then turns those bytes into horizontal spans on the row. The tests compare the spans
 * with painted pixels, with the offsets that text_hits returns for points, and with the selection
 * highlight. Offsets come in two kinds, from the start of the document and from the start of a
 * row, and the tests convert between them by subtracting the row's first byte.
 */
#include <gtest/gtest.h>

#include <QImage>
#include <QPainter>

#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

#include "caption_layout/caption_layout.hpp"
#include "caption_layout/colors.hpp"
#include "caption_layout/line_spans.hpp"
#include "caption_layout/text_hits.hpp"
#include "layout_fixture.hpp"
#include "qt/qt_painter.hpp"
#include "qt/qt_text_system.hpp"
#include "test_support/QtApplication.hpp"
#include "translation_units/text_segmentation.hpp"

namespace tavik_app::qt {
namespace {

using caption_layout::CaptionLayout;
using caption_layout::line_spans;
using caption_layout::PaintPlan;
using caption_layout::Span;

constexpr float kFontSize = 30;
constexpr caption_layout::Rect kBounds{0, 0, 900, 120};
// Fully opaque, since ink counts only pixels with an alpha above 200.
constexpr std::uint32_t kHighlight = 0x2040FFFF;

// One caption line whose words are runs of different speakers (so of different colours);
// `display_order` lists the words from left to right as a reader sees them.
struct BidiCase {
  const char* name;
  std::vector<std::string> words;
  std::vector<std::size_t> display_order;
};

const BidiCase kCases[] = {
    {"Arabic", {"مرحبا ", "بالعالم ", "الجميل"}, {2, 1, 0}},
    {"Hebrew", {"שלום ", "עולם ", "יפה"}, {2, 1, 0}},
    {"Arabic with a lam-alef ligature and vowel marks", {"السلام ", "عليكم ", "مَرْحَبًا"}, {2, 1, 0}},
    {"English with an Arabic word", {"Hello ", "مرحبا", " world"}, {0, 1, 2}},
    {"Hebrew with an English word", {"שלום ", "hello", " עולם"}, {2, 1, 0}},
};

std::string speaker(std::size_t word) { return "speaker_" + std::to_string(word); }

struct Frame {
  // Declared first and so destroyed last: the layout is handed a pointer to it.
  QtTextSystem text_system;
  CaptionLayout layout;
  PaintPlan plan;
  std::vector<caption_layout::ByteRange> words;  // each word's bytes in the document, trimmed

  explicit Frame(const BidiCase& c, caption_layout::Rect bounds = kBounds) {
    caption_layout::UnitText unit;
    unit.ordinal = 1;
    std::uint64_t at = 0;
    for (std::size_t w = 0; w < c.words.size(); ++w) {
      unit.original.push_back(tavik_app::testing::plain(c.words[w], speaker(w)));
      const std::string& word = c.words[w];
      // Every word needs a character other than a space, or both searches return npos. For "Hello
      // ", "مرحبا", " world" the ranges come out as {0, 5}, {6, 16} and {17, 22}, as each Arabic
      // letter takes two bytes.
      const std::uint64_t lead = word.find_first_not_of(' ');
      const std::uint64_t trail = word.find_last_not_of(' ') + 1;
      // These serve as document offsets only because the frame holds a single unit, whose text
      // starts at byte 0.
      words.push_back({at + lead, at + trail});
      at += word.size();
    }
    plan = layout.prepare(bounds, {tavik_app::testing::source(0, {unit})}, "original", {1, &text_system}, kFontSize,
                          kFontSize, 1.3f);
  }
  const caption_layout::PaintRow& row() const { return plan.rows.at(0); }
  std::string text(caption_layout::ByteRange range) const {
    return plan.document->text.substr(range.first, range.second - range.first);
  }
};

// Works on its own copy of the plan. The image starts out transparent and has the size of kBounds,
// so a plan laid out in larger bounds would be cut off.
QImage render(PaintPlan plan) {
  QImage image(static_cast<int>(kBounds.width), static_cast<int>(kBounds.height), QImage::Format_ARGB32);
  image.fill(Qt::transparent);
  QPainter qpainter(&image);
  QtPainter painter(qpainter);
  plan.paint(false, painter, 0);
  return image;
}

// Pixels inside a span of the row whose colour is close to `color`.
int ink(const QImage& image, const caption_layout::PaintRow& row, Span span, QColor color) {
  int count = 0;
  for (int y = static_cast<int>(row.origin.y); y < static_cast<int>(row.origin.y + row.line_height); ++y) {
    // Leaves out the pixel columns that hold the span's edges, which a neighbouring word may
    // share. With the origin at 0, a span from 10.4 to 20.7 is scanned from column 11 to 19.
    for (int x = static_cast<int>(row.origin.x + span.left) + 1; x < static_cast<int>(row.origin.x + span.right); ++x) {
      const QColor p = image.pixelColor(x, y);
      if (p.alpha() > 200 && std::abs(p.red() - color.red()) < 40 && std::abs(p.green() - color.green()) < 40 &&
          std::abs(p.blue() - color.blue()) < 40) {
        ++count;
      }
    }
  }
  return count;
}

TEST(BidiText, EveryRunIsPaintedWhereItsWordIs) {
  tavik::test_support::ensureQtApplication();
  for (const BidiCase& c : kCases) {
    Frame frame(c);
    ASSERT_EQ(frame.plan.rows.size(), 1u) << c.name;
    const auto& row = frame.row();
    const QImage image = render(frame.plan);
    std::vector<float> lefts;
    for (std::size_t w = 0; w < frame.words.size(); ++w) {
      const auto spans = line_spans(*row.line, frame.words[w].first - row.document_range->first,
                                    frame.words[w].second - row.document_range->first);
      // Each word has a single direction, so its bytes must form one unbroken stretch on screen,
      // even where the line as a whole is reordered.
      ASSERT_EQ(spans.size(), 1u) << c.name << ": word " << w;
      EXPECT_GT(spans[0].right - spans[0].left, 10.0f) << c.name << ": word " << w;
      // Neighbouring words have different speakers, so a run painted in another word's place would
      // fail to bring the expected colour into this span.
      EXPECT_GT(ink(image, row, spans[0], to_qcolor(caption_layout::speaker_color(speaker(w)))), 20)
          << c.name << ": word " << w;
      lefts.push_back(spans[0].left);
    }
    std::vector<std::size_t> order(lefts.size());
    for (std::size_t w = 0; w < order.size(); ++w) order[w] = w;
    // Sorting the word indices by left edge gives the order seen on screen. Left edges of 200, 100
    // and 0 turn {0, 1, 2} into {2, 1, 0}.
    std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return lefts[a] < lefts[b]; });
    EXPECT_EQ(order, c.display_order) << c.name;
  }
}

TEST(BidiText, AClickOnACharacterHitsThatCharacter) {
  tavik::test_support::ensureQtApplication();
  // Every case on one line, and a right-to-left caption wrapped over several lines whose
  // trailing spaces sit at their left ends.
  struct Shown {
    BidiCase text;
    caption_layout::Rect bounds;
  };
  std::vector<Shown> shown;
  for (const BidiCase& c : kCases) shown.push_back({c, kBounds});
  shown.push_back({{"Arabic over several lines",
                    {"مرحبا بالعالم الجميل هذا نص طويل جدا يلتف على عدة أسطر في النافذة Hello world كلمة"},
                    {0}},
                   {0, 0, 300, 400}});
  for (const Shown& s : shown) {
    const BidiCase& c = s.text;
    Frame frame(c, s.bounds);
    const auto map = caption_layout::text_hits(frame.plan);
    // Only bounds narrower than kBounds may wrap, so this also catches a case that no longer
    // exercises several lines.
    ASSERT_EQ(frame.plan.rows.size() > 1, s.bounds.width < kBounds.width) << c.name;
    for (const auto& row : frame.plan.rows) {
      const std::string line_text = frame.text(*row.document_range);
      // The boundaries include the end of the text, so clusters[k + 1] exists for every k in the
      // loop. They count from the start of the row, as line_spans expects.
      const auto clusters = tavik_core::grapheme_boundaries(line_text);
      for (std::size_t k = 0; k + 1 < clusters.size(); ++k) {
        if (line_text[clusters[k]] == ' ') continue;
        const auto spans = line_spans(*row.line, clusters[k], clusters[k + 1]);
        ASSERT_EQ(spans.size(), 1u) << c.name << " cluster " << k;
        EXPECT_GT(spans[0].right, spans[0].left) << c.name << " cluster " << k;
        const caption_layout::Point at{row.origin.x + (spans[0].left + spans[0].right) / 2,
                                       row.origin.y + row.line_height / 2};
        // With these flags a point in the middle of a cluster has to yield the cluster's first
        // byte, also in right-to-left text, where that byte lies at the right edge.
        const auto hit = map.position(at, false, true);
        ASSERT_TRUE(hit) << c.name << " cluster " << k;
        const auto offset = frame.plan.document->offset_at(*hit);
        ASSERT_TRUE(offset);
        EXPECT_EQ(*offset - row.document_range->first, clusters[k]) << c.name << ": " << line_text << " cluster " << k;
      }
    }
  }
}

// A drag across a word from where it begins to where it ends, as a reader sees it, copies the
// word's bytes in their logical order, and its highlight covers the word and nothing else.
TEST(BidiText, ADragAcrossAWordCopiesAndHighlightsThatWord) {
  tavik::test_support::ensureQtApplication();
  for (const BidiCase& c : kCases) {
    Frame frame(c);
    const auto& row = frame.row();
    const auto map = caption_layout::text_hits(frame.plan);
    for (std::size_t w = 0; w < frame.words.size(); ++w) {
      const auto [start, end] = frame.words[w];
      const auto spans = line_spans(*row.line, start - row.document_range->first, end - row.document_range->first);
      ASSERT_EQ(spans.size(), 1u);
      // Takes a word without ASCII letters as right-to-left, which holds for kCases; a new case
      // made of digits or accented letters alone would be misjudged. The lambda takes unsigned
      // char because isalpha is undefined for negative values.
      const bool right_to_left =
          std::none_of(c.words[w].begin(), c.words[w].end(), [](unsigned char ch) { return std::isalpha(ch) != 0; });
      const float y = row.origin.y + row.line_height / 2;
      // One pixel inside the word, so that neither end of the drag falls on its neighbour.
      const float left = row.origin.x + spans[0].left + 1;
      const float right = row.origin.x + spans[0].right - 1;
      // A right-to-left word begins at its right edge, so the drag starts there and ends on the
      // left.
      const auto press = map.position({right_to_left ? right : left, y}, true, false);
      const auto release = map.position({right_to_left ? left : right, y}, true, false);
      ASSERT_TRUE(press && release) << c.name;
      const auto from = *frame.plan.document->offset_at(*press);
      const auto to = *frame.plan.document->offset_at(*release);
      EXPECT_EQ(frame.text({std::min(from, to), std::max(from, to)}), frame.text(frame.words[w]))
          << c.name << ": word " << w;

      PaintPlan selected = frame.plan;
      // A row's selection counts from the start of the row, whereas frame.words counts from the
      // start of the document.
      selected.rows[0].selected = caption_layout::ByteRange{start - row.document_range->first,
                                                            end - row.document_range->first};
      selected.selection_colors = caption_transport::SelectionColors{kHighlight, 0xFFFFFFFF};
      const QImage image = render(selected);
      const QColor highlight = to_qcolor(caption_layout::rgba_to_hsla(kHighlight));
      EXPECT_GT(ink(image, row, spans[0], highlight), 100) << c.name << ": word " << w;
      for (std::size_t other = 0; other < frame.words.size(); ++other) {
        if (other == w) continue;
        const auto elsewhere = line_spans(*row.line, frame.words[other].first - row.document_range->first,
                                          frame.words[other].second - row.document_range->first);
        // Not one pixel may spill over, even in mixed lines where words adjacent in memory are
        // apart on screen; ink already leaves out the edge columns.
        EXPECT_EQ(ink(image, row, elsewhere.at(0), highlight), 0) << c.name << ": word " << w << " in " << other;
      }
    }
  }
}

}  // namespace
}  // namespace tavik_app::qt
