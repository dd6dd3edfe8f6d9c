/*
 * Makes the decisions of a replay without changing engine state: session and history come in as
 * const references and plans go out as values. Each result is first split by
 * plan_replay_candidate, replay_is_ready then judges the collected candidates, and plan_cut_over
 * or plan_replay_suffix says what becomes of them. Two boundaries run through all of this:
 * requested_start, where replacement begins, and the projection limit, where the replaced stretch
 * ends. Range ends count as exclusive, so a result ending exactly on a boundary lies before it.
 */
#include "engine_replay/replay_session.hpp"

#include <algorithm>
#include <utility>

#include "caption/selections.hpp"
#include "caption/word_checks.hpp"
#include "language/locale.hpp"

namespace tavik_core {

namespace {

// True when a caption of the source's session other than `key` shares a sample with `range`.
bool clashes_with_history(const CaptionHistory& captions, const Key& key, std::uint32_t source,
                          std::uint64_t session, AudioRange range) {
  for (const auto& [other, caption] : source_captions(captions, source)) {
    if (other != key && caption.session == session && ranges_overlap(range, caption.range)) return true;
  }
  return false;
}

bool is_open(const Segment& caption) { return caption.phase != CaptionPhase::committed; }

// The candidates in ascending start order, ties in key order.
std::vector<std::pair<Key, const ReplayCandidate*>> by_start(const ReplaySession& replay) {
  // The pointers lead into replay.candidates, so the list is good only while that map is left
  // alone.
  std::vector<std::pair<Key, const ReplayCandidate*>> out;
  out.reserve(replay.candidates.size());
  for (const auto& [key, candidate] : replay.candidates) out.emplace_back(key, &candidate);
  std::stable_sort(out.begin(), out.end(),
                   [](const auto& a, const auto& b) { return a.second->start < b.second->start; });
  return out;
}

// Words may touch but not overlap, and an empty list passes.
bool words_in_order(const std::vector<TimedText>& words) {
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (words[i].range.start > words[i].range.end) return false;
    if (i > 0 && words[i].range.start < words[i - 1].range.end) return false;
  }
  return true;
}

}  // namespace

bool is_blank(std::string_view text) { return trim_white_space(text).empty(); }

// With floor 100 and words 80-95, 90-120, 110-130 and 130-150, the first two start too early and
// move the cut to 120. The third starts before 120, so it goes as well and moves the cut to 130.
// The last word stays and the result starts at 130, with its end unchanged. Text returned whole
// may be blank, so callers check for that.
std::optional<ClippedText> clip_words_to_range(std::uint64_t start, std::uint64_t end, std::string_view text,
                                               const std::vector<TimedText>& words, std::uint64_t floor) {
  if (start >= floor) return ClippedText{std::string(text), start, end, words};
  if (end <= floor || words.empty()) return std::nullopt;

  // Everything up to the last word that starts before the floor goes, and the cut moves
  // to the end of whatever went.
  std::size_t first_kept = 0;
  std::uint64_t cut = floor;
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (words[i].range.start < floor) first_kept = i + 1;
  }
  for (std::size_t i = 0; i < first_kept; ++i) cut = std::max(cut, words[i].range.end);
  while (first_kept < words.size() && words[first_kept].range.start < cut) {
    cut = std::max(cut, words[first_kept].range.end);
    ++first_kept;
  }
  if (first_kept == words.size()) return std::nullopt;

  std::vector<TimedText> kept(words.begin() + static_cast<std::ptrdiff_t>(first_kept), words.end());
  if (!words_in_order(kept)) return std::nullopt;
  std::string joined = join_words(kept);
  if (is_blank(joined)) return std::nullopt;
  const std::uint64_t new_start = kept.front().range.start;
  return ClippedText{std::move(joined), new_start, end, std::move(kept)};
}

std::vector<Key> keys_to_replay(const CaptionHistory& captions, std::uint32_t source, std::uint64_t session,
                                std::uint64_t start) {
  std::vector<Key> out;
  for (const auto& [key, caption] : source_captions(captions, source)) {
    if (caption.session == session && is_open(caption) && caption.range.end > start) out.push_back(key);
  }
  return out;
}

std::uint64_t widen_replay_start(const CaptionHistory& captions, std::uint32_t source, std::uint64_t session,
                                 std::uint64_t start) {
  // Repeats because each step back can reach another caption. From 500, a caption 300-600 moves
  // the start to 300, where a caption 200-350 now straddles it and moves it to 200. The start
  // falls on each further pass, so the loop ends.
  for (;;) {
    std::uint64_t earliest = start;
    for (const auto& [key, caption] : source_captions(captions, source)) {
      if (caption.session == session && is_open(caption) && caption.range.end > start)
        earliest = std::min(earliest, caption.range.start);
    }
    if (earliest >= start) return start;
    start = earliest;
  }
}

std::uint64_t replay_projection_limit(const ReplaySession& replay) {
  std::uint64_t limit = replay.requested_start;
  for (const auto& [key, caption] : replay.base) limit = std::max(limit, caption.range.end);
  return limit;
}

Result<CandidatePlan> plan_replay_candidate(const ReplaySession& replay, const CaptionHistory& captions,
                                            const Key& key, std::uint64_t sequence, std::uint64_t start,
                                            std::uint64_t end, std::string_view text, bool is_final,
                                            const std::vector<TimedText>& words) {
  if (start < replay.replay_start) return kCandidateOutsideReplay;

  CandidatePlan plan;
  if (const auto held = captions.find(key); held != captions.end()) {
    // A committed caption takes no more changes, and a final one is not turned back into a
    // partial. The same rule holds below for candidates.
    if (held->second.phase == CaptionPhase::committed || (held->second.phase == CaptionPhase::final && !is_final)) {
      plan.sequence_only = true;
      return plan;
    }
  }
  if (const auto held = replay.candidates.find(key); held != replay.candidates.end()) {
    if (held->second.is_final && !is_final) {
      plan.sequence_only = true;
      return plan;
    }
  }

  const std::uint64_t limit = replay_projection_limit(replay);
  // One result can give both parts. With requested_start 1000, limit 2000 and words 900-1000,
  // 1200-1500 and 2100-2400, the candidate covers 1200-2400 and the projection 2100-2400. A result
  // starting at 2000 or later is only projected.
  if (auto clipped = clip_words_to_range(start, end, text, words, replay.requested_start);
      clipped && clipped->start < limit && !is_blank(clipped->text)) {
    plan.candidate = ReplayCandidate{std::move(clipped->text), std::move(clipped->words), sequence,
                                     clipped->start, clipped->end, is_final};
  }
  if (auto projected = clip_words_to_range(start, end, text, words, limit); projected && !is_blank(projected->text)) {
    if (!clashes_with_history(captions, key, key.source, replay.session, {projected->start, projected->end})) {
      plan.projection = std::move(projected);
    }
  }
  return plan;
}

bool replay_is_ready(const ReplaySession& replay, bool finalized_past_switch) {
  if (replay.candidates.empty()) return false;
  const auto ordered = by_start(replay);
  for (std::size_t i = 0; i + 1 < ordered.size(); ++i) {
    if (ordered[i].second->end > ordered[i + 1].second->start) return false;
  }
  // Partial candidates are enough when every base caption is still language_pending, which also
  // holds for an empty base. One caption that is not pending makes all candidates wait for their
  // final.
  const bool all_pending = std::all_of(replay.base.begin(), replay.base.end(),
                                       [](const auto& entry) { return entry.second.language_pending; });
  if (!all_pending) {
    for (const auto& [key, candidate] : ordered) {
      if (!candidate->is_final) return false;
    }
  }
  for (const auto& [key, caption] : replay.base) {
    if (caption.range.end <= replay.requested_start) continue;
    // Once recognition is finalised past the switch, a gap over a pending caption no longer holds
    // up the cut-over.
    if (caption.language_pending && finalized_past_switch) continue;
    // Sweeps the candidates for gaps. For a base caption 800-2000 and requested_start 1000,
    // candidates 1000-1400 and 1400-2100 move `covered` to 1400 and then 2100, which is enough. A
    // second candidate starting at 1450 would leave a gap and fail.
    std::uint64_t covered = std::max(replay.requested_start, caption.range.start);
    for (const auto& [candidate_key, candidate] : ordered) {
      if (covered >= caption.range.end) break;
      if (candidate->end <= covered) continue;
      if (candidate->start > covered) return false;
      covered = candidate->end;
    }
    if (covered < caption.range.end) return false;
  }
  return true;
}

CutOverDecision plan_cut_over(const ReplaySession& replay, const CaptionHistory& captions,
                              std::uint64_t max_segments) {
  const std::uint64_t rs = replay.requested_start;
  // The plan is built from the snapshot, so the live captions must still match it. A change from
  // partial to final is tolerated; a commit or a new range, text or revision is not.
  for (const auto& [key, base] : replay.base) {
    const auto it = captions.find(key);
    if (it == captions.end()) return std::string_view("replay_base_changed");
    const Segment& now = it->second;
    if (now.phase == CaptionPhase::committed || now.range != base.range || now.text != base.text ||
        now.text_revision != base.text_revision || now.alignment_revision != base.alignment_revision)
      return std::string_view("replay_base_changed");
  }

  CutOverPlan plan;
  for (const auto& [key, base] : replay.base) {
    if (base.range.end <= rs) continue;
    std::vector<TimedText> prefix;
    if (base.range.start < rs) {
      // The shortened text is rebuilt from words, which is sound only if the words reproduce the
      // full text.
      if (join_words(base.words) != base.text || !words_in_order(base.words))
        return std::string_view("replay_boundary_unaligned");
      for (const auto& w : base.words) {
        // A word lying across the boundary cannot be divided, so the replay is given up. For a
        // pending caption the word is dropped from the prefix instead.
        if (!base.language_pending && w.range.start < rs && rs < w.range.end)
          return std::string_view("replay_boundary_unaligned");
        if (w.range.end <= rs) prefix.push_back(w);
      }
    }
    if (prefix.empty()) {
      plan.removed.push_back(key);
    } else {
      const std::uint64_t prefix_end = prefix.back().range.end;
      // Braced initialisers run left to right, so the text is joined before the words are moved
      // out.
      plan.trimmed.push_back(TrimmedCaption{key, join_words(prefix), prefix_end, std::move(prefix)});
    }
  }

  std::uint64_t added = 0;
  for (const auto& [key, candidate] : replay.candidates) {
    if (!captions.contains(key)) ++added;
  }
  std::uint64_t replaced = 0;
  for (const auto& [key, base] : replay.base) {
    if (base.range.start >= rs) ++replaced;
  }
  // Ten captions with three new candidate keys and two replaced captions make eleven. A straddling
  // base caption is not counted as freed, and the min keeps the unsigned subtraction from
  // wrapping.
  if (captions.size() + added - std::min<std::uint64_t>(replaced, captions.size() + added) > max_segments)
    return std::string_view("replay_caption_capacity");

  const auto ordered = by_start(replay);
  if (!ordered.empty()) {
    std::vector<Key> previous;
    // Lists the whole base, including captions that end before requested_start and stay unchanged.
    for (const auto& [key, base] : replay.base) previous.push_back(key);
    plan.replacement.emplace(ordered.front().first, std::move(previous));
  }
  for (const auto& [key, candidate] : ordered) plan.stored.emplace_back(key, *candidate);
  return plan;
}

std::vector<SuffixCaption> plan_replay_suffix(const ReplaySession& replay, const CaptionHistory& captions,
                                              std::uint32_t source, std::uint64_t open_start) {
  std::vector<SuffixCaption> out;
  for (const auto& [key, candidate] : by_start(replay)) {
    auto clipped = clip_words_to_range(candidate->start, candidate->end, candidate->text, candidate->words,
                                       open_start);
    if (!clipped || is_blank(clipped->text)) continue;
    const AudioRange range{clipped->start, clipped->end};
    // The candidate's own caption does not count as a clash, since storing under that key updates
    // it. Among overlapping candidates the earliest start wins.
    if (clashes_with_history(captions, key, source, replay.session, range) ||
        std::any_of(out.begin(), out.end(), [&](const SuffixCaption& kept) {
          return ranges_overlap(range, {kept.clipped.start, kept.clipped.end});
        })) {
      continue;
    }
    out.push_back(SuffixCaption{key, std::move(*clipped), candidate->is_final, candidate->sequence});
  }
  return out;
}

}  // namespace tavik_core
