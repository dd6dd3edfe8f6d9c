/*
 * Turns a text into drawable visual lines, redoing only what a change calls for. The new text is
 * compared with the held one, the lines of unchanged leading paragraphs are kept, and the rest is
 * shaped paragraph by paragraph. Each wrapped line then has its leading blanks taken out of the
 * drawing and its glyph indices rebased to the line, while its byte range is moved to positions in
 * the whole text.
 */
#include "caption_layout/shaped_text.hpp"

#include <cmath>
#include <cstdio>

#include "translation_units/text_segmentation.hpp"

namespace tavik_app::caption_layout {

namespace {

// Leading grapheme clusters that are exactly one space or one tab, in bytes.
std::uint64_t leading_blank_bytes(std::string_view line) {
  std::uint64_t blank = 0;
  while (blank < line.size() && (line[blank] == ' ' || line[blank] == '\t')) ++blank;
  if (blank == 0 || blank == line.size()) return blank;
  // A combining mark after the last blank joins it into a cluster that is not blank.
  const auto clusters = tavik_core::grapheme_boundaries(line.substr(0, std::min<std::size_t>(line.size(), blank + 16)));
  std::uint64_t counted = 0;
  // Two spaces and then a two-byte combining mark give boundaries 0, 1 and 4: the first space
  // counts, the second belongs to the mark, and the result is 1.
  for (std::size_t i = 1; i < clusters.size() && clusters[i] <= blank; ++i) {
    if (clusters[i] - clusters[i - 1] != 1) break;
    counted = clusters[i];
  }
  return counted;
}

}  // namespace

ShapedLine visual_line(const WrappedLine& wrapped, std::string_view paragraph, float font_size) {
  const std::string_view text = paragraph.substr(wrapped.start, wrapped.end - wrapped.start);
  const std::uint64_t blanks = leading_blank_bytes(text);
  auto layout = std::make_shared<LineLayout>();
  layout->len = wrapped.end - wrapped.start;
  layout->font_size = font_size;
  layout->ascent = wrapped.ascent;
  layout->descent = wrapped.descent;
  std::optional<float> start_x;
  // Without blanks the x positions stay as shaped. Otherwise the first kept glyph becomes the new
  // zero: with advance 100 and that glyph at 8, the width is 92. A line of blanks alone keeps no
  // glyph and gets width 0.
  if (blanks == 0) start_x = 0.0f;
  for (const auto& run : wrapped.runs) {
    GlyphRun taken{run.font, {}};
    for (const auto& glyph : run.glyphs) {
      if (glyph.index < wrapped.start + blanks) continue;
      if (!start_x) start_x = glyph.x;
      Glyph g = glyph;
      g.index -= wrapped.start;
      taken.glyphs.push_back(g);
    }
    if (!taken.glyphs.empty()) layout->runs.push_back(std::move(taken));
  }
  for (auto& run : layout->runs) {
    for (auto& glyph : run.glyphs) glyph.x -= *start_x;
  }
  layout->width = start_x ? wrapped.advance - *start_x : 0.0f;
  // Read before the return, because the braces move layout out first and leave it null.
  const float width = layout->width;
  return ShapedLine{std::move(layout), wrapped.start, wrapped.end, width};
}

void ShapedText::reshape(std::string_view new_text, TextSystem& text_system, float new_font_size,
                         float new_wrap_width) {
  const bool same_metrics = font_size == new_font_size && wrap_width == new_wrap_width;
  if (same_metrics && text == new_text) return;
  std::uint64_t reuse = 0;
  if (same_metrics) {
    const std::size_t limit = std::min(text.size(), new_text.size());
    std::size_t common = 0;
    while (common < limit && text[common] == new_text[common]) ++common;
    // With nothing in common, common - 1 would wrap to the largest size and rfind would search the
    // whole old text.
    if (common > 0) {
      const std::size_t feed = text.rfind('\n', common - 1);
      // If the paragraphs "ab" and "cd" become "ab" and "cde", 5 bytes are common and the feed is
      // at 2, so lines starting before byte 3 stay.
      reuse = feed == std::string::npos ? 0 : feed + 1;
    }
  }
  std::size_t keep = 0;
  while (keep < lines.size() && lines[keep].start < reuse) ++keep;
  lines.resize(keep);
  text.assign(new_text);
  font_size = new_font_size;
  wrap_width = new_wrap_width;
  if (text.empty()) return;

  // std::max with NaN as its first argument returns NaN, hence the separate test. The member keeps
  // the width as requested, so the next call compares like with like.
  const float width = std::isnan(wrap_width) ? 1.0f : std::max(wrap_width, 1.0f);
  std::size_t offset = reuse;
  while (true) {
    const std::size_t feed = text.find('\n', offset);
    const std::size_t end = feed == std::string::npos ? text.size() : feed;
    const std::string_view paragraph = std::string_view(text).substr(offset, end - offset);
    ShapeResult shaped = text_system.shape_paragraph(paragraph, font_size, width);
    if (shaped.error) {
      std::fprintf(stderr, "Tavik: subtitle layout: %s\n", shaped.error->c_str());
    } else {
      for (const auto& wrapped : shaped.lines) {
        ShapedLine line = visual_line(wrapped, paragraph, font_size);
        line.start += offset;
        line.end += offset;
        lines.push_back(std::move(line));
      }
    }
    if (feed == std::string::npos) break;
    offset = feed + 1;
  }
}

}  // namespace tavik_app::caption_layout
