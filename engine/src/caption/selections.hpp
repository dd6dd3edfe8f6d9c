#pragma once

#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <span>

#include "caption/segment.hpp"
#include "caption/value_records.hpp"

namespace tavik_core {

// An iterator pair that range-for can walk.
template <class It>
struct KeyRange {
  It first;
  It last;
  It begin() const { return first; }
  It end() const { return last; }
};

// The entries of a Key-ordered map or set that belong to one source, in key order.
template <class Keyed>
auto source_captions(Keyed& keyed, std::uint32_t source) {
  constexpr auto kLast = std::numeric_limits<std::uint64_t>::max();
  return KeyRange{keyed.lower_bound(Key{source, 0, 0}), keyed.upper_bound(Key{source, kLast, kLast})};
}

// The entries that belong to one epoch of a source, in key order.
template <class Keyed>
auto epoch_captions(Keyed& keyed, std::uint32_t source, std::uint64_t epoch) {
  return KeyRange{keyed.lower_bound(Key{source, epoch, 0}),
                  keyed.upper_bound(Key{source, epoch, std::numeric_limits<std::uint64_t>::max()})};
}

// a + b, or the largest value when that overflows.
inline std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  std::uint64_t out = 0;
  if (__builtin_add_overflow(a, b, &out)) return std::numeric_limits<std::uint64_t>::max();
  return out;
}

// Where the caption sits in display order.
inline std::uint64_t display_order(const Segment& caption) {
  return caption.presentation_order.value_or(caption.ordinal);
}

// What the commit test needs to know of one source.
struct CommitScope {
  std::uint32_t source = 0;
  std::uint64_t session = 0;
  // Captions ending after this sample wait for a pending language decision.
  std::optional<std::uint64_t> hold_after;
  // An open replay: its epoch and its candidate captions.
  std::optional<std::uint64_t> replay_epoch;
  std::function<bool(const Key&)> is_replay_candidate;
  std::uint64_t delay = 0;
  std::uint64_t audio_end = 0;
};

// The caption's key when it is a final caption of the scope's source and session that has settled
// (or `forced`), is not in `withheld` and is not held by a language decision or a replay.
std::optional<Key> commit_candidate_filter(const Segment& caption, const CommitScope& scope,
                                           const std::set<Key>& withheld, bool forced);

}  // namespace tavik_core
