#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tavik_app::selection {

// One display unit's text of one kind (0 original, 1 translation, 2 shown in place of a
// missing translation) in one source.
struct FragmentKey {
  std::uint32_t source = 0;
  std::uint64_t ordinal = 0;
  std::uint8_t kind = 0;

  friend bool operator==(const FragmentKey&, const FragmentKey&) = default;
};

struct TextFragment {
  FragmentKey key;
  std::uint64_t start = 0;
  std::uint64_t end = 0;

  friend bool operator==(const TextFragment&, const TextFragment&) = default;
};

// A position inside a fragment, as a byte offset from its start.
struct TextHit {
  FragmentKey key;
  std::uint64_t offset = 0;

  friend bool operator==(const TextHit&, const TextHit&) = default;
};

using ByteRange = std::pair<std::uint64_t, std::uint64_t>;

enum class SelectionGranularity : std::uint8_t { character = 0, word = 1, block = 2 };

// All text painted in one frame as one plain-text document. Built once, then only read and
// shared; two documents are the same only when they are the same object.
struct SelectionDocument {
  std::string text;
  std::vector<TextFragment> fragments;  // in text order, not overlapping
  std::vector<ByteRange> blocks;        // paragraphs; ends inclusive for lookups

  // Appends `separator` (when the text is not empty) and `text` as one fragment; an empty
  // text adds nothing.
  void push_fragment(FragmentKey key, std::string_view fragment_text, std::string_view separator);
  // Appends a whole document, a line feed between two non-empty texts; returns the offset
  // at which `other`'s text begins.
  std::uint64_t append(const SelectionDocument& other);
  // The document offset of a hit, moved back to the start of its grapheme cluster.
  std::optional<std::uint64_t> offset_at(const TextHit& hit) const;
  // The character, word or block around an offset.
  ByteRange unit_range(SelectionGranularity granularity, std::uint64_t offset) const;
};

using SharedDocument = std::shared_ptr<const SelectionDocument>;

enum class SelectionPhase : std::uint8_t { Pressed, Released };

struct TextSelection {
  std::uint64_t anchor_start = 0;
  std::uint64_t anchor_end = 0;
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  SharedDocument document;
  SelectionGranularity granularity = SelectionGranularity::character;
  SelectionPhase phase = SelectionPhase::Pressed;
};

}  // namespace tavik_app::selection
