/*
 * Decides whether one caption may be committed now by running refusals in turn and yielding its
 * key only when none applies; forced skips just the final settling test.
 */
#include "caption/selections.hpp"

#include <algorithm>

namespace tavik_core {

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
    // Tested first because the sum below would otherwise wrap; with delay 100, a caption ending at
    // 950 passes once audio_end reaches 1050.
    if (caption.range.end > UINT64_MAX - scope.delay) return std::nullopt;
    if (caption.range.end + scope.delay > scope.audio_end) return std::nullopt;
  }
  return caption.key;
}

}  // namespace tavik_core
