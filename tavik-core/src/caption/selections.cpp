/*
 * Decides, caption by caption, whether a cursor holder needs it again and whether it may be
 * committed. Both tests only read their arguments and the first rule that settles the answer
 * returns.
 */
#include "caption/selections.hpp"

#include <algorithm>

namespace tavik_core {

bool caption_changed_for_cursor(const Key& key, std::span<const Key> known_keys,
                                const std::map<Key, std::uint64_t>& changed_at, std::uint64_t after) {
  // A key the holder lacks passes whatever its version. A known key without an entry in changed_at
  // counts as unchanged.
  if (!std::binary_search(known_keys.begin(), known_keys.end(), key)) return true;
  const auto version = changed_at.find(key);
  return version != changed_at.end() && version->second > after;
}

std::optional<Key> commit_candidate_filter(const Segment& caption, const CommitScope& scope,
                                           const std::set<Key>& withheld, bool forced) {
  if (caption.key.source != scope.source || caption.session != scope.session) return std::nullopt;
  if (caption.phase != CaptionPhase::final) return std::nullopt;
  if (withheld.contains(caption.key)) return std::nullopt;
  if (scope.hold_after && caption.range.end > *scope.hold_after) return std::nullopt;
  if (scope.replay_epoch) {
    if (caption.key.epoch == *scope.replay_epoch) return std::nullopt;
    if (scope.is_replay_candidate && scope.is_replay_candidate(caption.key)) return std::nullopt;
  }
  if (!forced) {
    // Rejects ends for which the sum below would wrap past 64 bits and seem settled. With delay
    // 88000, a caption ending at 160000 settles once audio_end reaches 248000.
    if (caption.range.end > UINT64_MAX - scope.delay) return std::nullopt;
    if (caption.range.end + scope.delay > scope.audio_end) return std::nullopt;
  }
  return caption.key;
}

}  // namespace tavik_core
