/*
 * Collects text fragments into one plain-text document and maps positions back into it. Appending
 * records ranges as absolute byte offsets, and the lookups find the block around an offset,
 * segment that block's text alone and add its start to the result. Fragment pushes leave the
 * blocks untouched, so the caller has to fill those in.
 */
#include "selection/selection_document.hpp"

#include <algorithm>
#include <optional>

#include "translation_units/text_segmentation.hpp"

namespace tavik_app::selection {

namespace {

const ByteRange* block_containing(const std::vector<ByteRange>& blocks, std::uint64_t offset) {
  for (const auto& block : blocks) {
    // The inclusive end lets an offset just past a paragraph's last byte still find it; where two
    // blocks touch, the earlier one wins.
    if (block.first <= offset && offset <= block.second) return &block;
  }
  return nullptr;
}

}  // namespace

void SelectionDocument::push_fragment(FragmentKey key, std::string_view fragment_text, std::string_view separator) {
  if (fragment_text.empty()) return;
  // The separator belongs to neither fragment: "Hello" and "world" joined by a space get 0–5 and
  // 6–11.
  if (!text.empty()) text.append(separator);
  const std::uint64_t start = text.size();
  text.append(fragment_text);
  fragments.push_back({key, start, text.size()});
}

std::uint64_t SelectionDocument::append(const SelectionDocument& other) {
  if (!text.empty() && !other.text.empty()) text.push_back('\n');
  // Taken after the line feed, so the shifted ranges land on the other document's text.
  const std::uint64_t base = text.size();
  text.append(other.text);
  for (const auto& f : other.fragments) fragments.push_back({f.key, f.start + base, f.end + base});
  for (const auto& b : other.blocks) blocks.emplace_back(b.first + base, b.second + base);
  return base;
}

std::optional<std::uint64_t> SelectionDocument::offset_at(const TextHit& hit) const {
  const auto fragment = std::find_if(fragments.begin(), fragments.end(),
                                     [&](const TextFragment& f) { return f.key == hit.key; });
  if (fragment == fragments.end()) return std::nullopt;
  const std::uint64_t length = fragment->end > fragment->start ? fragment->end - fragment->start : 0;
  const std::uint64_t d = fragment->start + std::min(hit.offset, length);
  const ByteRange* block = block_containing(blocks, d);
  const ByteRange range = block ? *block : ByteRange{fragment->start, fragment->end};
  if (d >= range.second) return range.second;
  const std::uint64_t end = std::min<std::uint64_t>(range.second, text.size());
  const auto clusters = tavik_core::grapheme_boundaries(std::string_view(text).substr(range.first, end - range.first));
  const std::uint64_t relative = d - range.first;
  const auto after = std::upper_bound(clusters.begin(), clusters.end(), relative);
  // The last boundary at or before the position: with boundaries 0, 3, 6 and position 4 this gives
  // 3.
  return range.first + *(after - 1);
}

ByteRange SelectionDocument::unit_range(SelectionGranularity granularity, std::uint64_t offset) const {
  if (granularity == SelectionGranularity::character) return {offset, offset};
  const ByteRange* block = block_containing(blocks, offset);
  if (block == nullptr) return {offset, offset};
  if (granularity == SelectionGranularity::block) return *block;
  const std::uint64_t end = std::min<std::uint64_t>(block->second, text.size());
  if (block->first >= end) return {offset, offset};
  const auto bounds = tavik_core::word_boundaries(std::string_view(text).substr(block->first, end - block->first));
  for (std::size_t i = 1; i < bounds.size(); ++i) {
    // An offset on a boundary takes the word to its right.
    if (block->first + bounds[i] > offset) return {block->first + bounds[i - 1], block->first + bounds[i]};
  }
  // At the block's end no boundary lies beyond the offset, so the last segment is taken.
  return {block->first + bounds[bounds.size() - 2], block->first + bounds.back()};
}

}  // namespace tavik_app::selection
