#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace tavik_core {

// The longest sentence kept whole, and the longest chunk or chunk group, in UTF-8 bytes.
inline constexpr std::size_t kMaxPieceBytes = 60000;

// One sentence or chunk (group) of a text: byte offsets [start, end).
struct Piece {
  std::size_t start = 0;
  std::size_t end = 0;
  bool complete = false;

  friend bool operator==(const Piece&, const Piece&) = default;
};

// Byte offsets [first, last) of the text without leading and trailing white space.
struct TrimmedRange {
  std::size_t first = 0;
  std::size_t last = 0;
};
TrimmedRange trim_white_space_range(std::string_view text);

// True when the text's last white-space separated token is a known abbreviation
// ("Mr.", "e.g." …) or a single upper-case initial ("J.").
bool ends_with_abbreviation(std::string_view text);

// True when the sentence ends in terminal punctuation, ignoring trailing white space and
// closing quotes or brackets.
bool ends_with_terminal(std::string_view sentence);

// Cuts a text into sentence pieces and chunks. The last sentence is complete when it
// ends in terminal punctuation (and not an abbreviation while the utterance goes on), or
// when the utterance has ended. Incomplete and over-long sentences become chunks of about
// `chunk_clusters` grapheme clusters; older chunks are grouped in threes.
std::vector<Piece> cut_pieces(std::string_view text, bool utterance_ended,
                              std::size_t chunk_clusters);

// Number of extended grapheme clusters of a text.
std::size_t count_grapheme_clusters(std::string_view text);

// Byte offsets of the boundaries between extended grapheme clusters, and between UAX #29
// word-bound segments (no dictionary: every ideograph is a segment), each starting with 0
// and ending with the text's length (a single 0 for an empty text).
std::vector<std::size_t> grapheme_boundaries(std::string_view text);
std::vector<std::size_t> word_boundaries(std::string_view text);

}  // namespace tavik_core
