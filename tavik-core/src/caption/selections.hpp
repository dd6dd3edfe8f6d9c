#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <span>

#include "caption/segment.hpp"
#include "caption/value_records.hpp"

namespace tavik_core {

// A copy of the caption when a cursor holder lacks it: its key is unknown, or it changed
// (per `changed_at`) after `after`.
// `known_keys` is sorted and free of duplicates.
std::optional<Segment> changed_caption_filter(const Segment& caption, std::span<const Key> known_keys,
                                              const std::map<Key, std::uint64_t>& changed_at,
                                              std::uint64_t after);

// Whether a caption's holder passes the change test (the test of changed_caption_filter without copying).
bool caption_changed_for_cursor(const Key& key, std::span<const Key> known_keys,
                                const std::map<Key, std::uint64_t>& changed_at, std::uint64_t after);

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
