#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string_view>
#include <vector>

#include "caption/segment.hpp"
#include "translation_units/units.hpp"

namespace tavik_core {

// How many bytes of a caption's text the recogniser has confirmed for translation.
struct BoundaryRecord {
  std::uint64_t text_revision = 0;
  std::uint64_t confirmed_bytes = 0;
  bool utterance_end = false;

  friend bool operator==(const BoundaryRecord&, const BoundaryRecord&) = default;
};

using BoundaryMap = std::map<Key, BoundaryRecord>;

// The caption's boundary record when it was recorded for the caption's current text.
const BoundaryRecord* current_boundary(const BoundaryMap& boundaries, const Segment& caption);

// What a run needs to know about its audio source.
struct RunSource {
  bool ended = false;            // stopped, or moved to another epoch or session
  bool provider_spaced = false;  // texts carry their own spacing

  friend bool operator==(const RunSource&, const RunSource&) = default;
};

// Engine state read while splitting runs.
struct SplitContext {
  const std::set<Key>& withheld;
  const BoundaryMap& boundaries;
  std::string_view target;
  std::size_t chunk_clusters = 96;
};

// Cuts one run of consecutive captions (one source, session, epoch and locale, in display
// order) into translation unit candidates, in text order.
std::vector<UnitCandidate> split_run(const std::vector<const Segment*>& run, const RunSource& source,
                                     const SplitContext& context);

// True for locales written without spaces between words (Chinese, Japanese).
inline bool unspaced_locale(std::string_view locale) {
  return locale.starts_with("zh") || locale.starts_with("ja");
}

// The caption's timed words cut to the byte range [start, end) of its text, or nothing
// when the words do not spell the text or cannot be cut there.
std::optional<std::vector<TimedText>> slice_words(const std::vector<TimedText>& words,
                                                  std::string_view text, std::size_t start,
                                                  std::size_t end);

}  // namespace tavik_core
