/*
 * Feeds the results of a running replay into the engine's captions and ends the replay, either by
 * swapping the old captions for the new ones or by giving it up with a reason. The planning
 * functions only read the session and the caption history; the methods here carry out their plans
 * on captions_ and the source. An accepted result is held as a candidate, its part past the
 * replaced stretch is shown at once, and then a cut-over is tried. Both endings take the session
 * out of source.replay before touching captions, raise recognition_floor and renumber the epoch's
 * captions.
 */
#include <algorithm>
#include <utility>

#include "caption/selections.hpp"
#include "caption/word_checks.hpp"
#include "engine/engine.hpp"
#include "engine_replay/replay_session.hpp"

namespace tavik_core {

// A refused result returns before anything is written. A stale one, such as a partial after a
// final, still advances last_sequence but leaves captions and candidates as they were.
Result<EngineUpdate> Engine::accept_replay_candidate(const Key& key, std::uint64_t sequence, std::uint64_t start,
                                                     std::uint64_t end, const std::string& text, bool is_final,
                                                     const std::vector<TimedText>& words) {
  Source& source = sources_.at(key.source);
  if (!source.replay || source.session != source.replay->session) return kCandidateOutsideReplay;
  ReplaySession& replay = *source.replay;
  auto plan = plan_replay_candidate(replay, captions_, key, sequence, start, end, text, is_final, words);
  if (!plan) return plan.error();
  source.last_sequence = sequence;
  if (plan->sequence_only) return ignore(EngineUpdate{});

  EngineUpdate update;
  if (plan->candidate) {
    replay.candidates.insert_or_assign(key, std::move(*plan->candidate));
  } else {
    replay.candidates.erase(key);
  }

  bool projection_capacity = false;
  std::optional<ClippedText> projection = std::move(plan->projection);
  // The plan clipped the projection to the session's own limit; the source's floor may lie later,
  // so the text is cut again and may vanish.
  if (projection && projection->start < source.recognition_floor) {
    projection = clip_words_to_range(projection->start, projection->end, projection->text, projection->words,
                                     source.recognition_floor);
  }
  if (projection) {
    if (make_room_for(key)) {
      upsert_caption_text(key, sequence, projection->start, projection->end, projection->text, is_final,
                          projection->words, update);
    } else {
      projection_capacity = true;
    }
  } else if (captions_.contains(key)) {
    // The new result leaves nothing to show under this key, so the caption from its earlier
    // version goes too.
    cancel_translation_of(key, update);
    erase_caption(key);
  }

  bool ended = false;
  // The check follows the insertion, so the 33rd candidate ends the replay and can still be kept
  // as a suffix by end_replay.
  if (replay.candidates.size() > kMaxReplayCandidates) {
    end_replay(key.source, "replay_candidate_capacity", update);
    ended = true;
  } else {
    ended = try_complete_replay(key.source, update);
  }
  if (projection_capacity && !ended) update.warnings.emplace_back("replay_projection_capacity");
  commit_settled_captions(key.source, false, update);
  return finish_update(std::move(update), ended);
}

// Marks the candidates that end by `through` as final, which may be the last condition the
// cut-over was waiting for.
void Engine::complete_replay(std::uint32_t source_id, std::uint64_t through, EngineUpdate& update) {
  Source& source = sources_.at(source_id);
  if (!source.replay) return;
  for (auto& [key, candidate] : source.replay->candidates) {
    if (candidate.end <= through) candidate.is_final = true;
  }
  try_complete_replay(source_id, update);
}

// Returns true when the replay is over, whether committed or given up, and false while it has to
// go on waiting.
bool Engine::try_complete_replay(std::uint32_t source_id, EngineUpdate& update) {
  Source& source = sources_.at(source_id);
  if (!source.replay) return false;
  const ReplaySession& replay = *source.replay;
  const bool finalized_past_switch =
      source.epoch == replay.epoch && source.finalized_through >= replay.switch_end;
  if (!replay_is_ready(replay, finalized_past_switch)) return false;

  CutOverDecision decision = plan_cut_over(replay, captions_, config_.max_segments);
  if (const auto* reason = std::get_if<std::string_view>(&decision)) {
    end_replay(source_id, *reason, update);
    return true;
  }
  CutOverPlan& plan = std::get<CutOverPlan>(decision);
  // The plan holds its own copies of the candidates, so it outlives the session. The `replay`
  // reference must not be used after the reset.
  const ReplaySession session = std::move(*source.replay);
  source.replay.reset();
  source.recognition_floor = std::max(source.recognition_floor, session.requested_start);

  if (plan.replacement) replacements_.insert_or_assign(plan.replacement->first, plan.replacement->second);
  // Removal comes before storing; in the other order a key on both lists would lose its new
  // caption.
  for (const Key& key : plan.removed) {
    cancel_translation_of(key, update);
    erase_caption(key);
  }
  for (TrimmedCaption& trimmed : plan.trimmed) {
    cancel_translation_of(trimmed.key, update);
    drop_queued_translation(trimmed.key);
    Segment& caption = captions_.at(trimmed.key);
    caption.text = std::move(trimmed.text);
    caption.words = std::move(trimmed.words);
    caption.range.end = trimmed.end;
    ++caption.text_revision;
    caption.phase = CaptionPhase::final;
    invalidate_translation(caption);
    changed_.insert(trimmed.key);
  }
  for (const auto& [key, candidate] : plan.stored) {
    // The whole candidate takes the place of a tail that may already be shown under the same key.
    upsert_caption_text(key, candidate.sequence, candidate.start, candidate.end, candidate.text, candidate.is_final,
                        candidate.words, update);
    projected_.insert(key);
  }
  if (config_.previews) {
    for (const TrimmedCaption& trimmed : plan.trimmed) schedule_caption_translation(trimmed.key, false, update);
  }
  reorder_epoch_captions(source_id, session.epoch);
  commit_settled_captions(source_id, false, update);
  update.warnings.emplace_back("replay_committed");
  return true;
}

// Gives the replay up: the base captions stay, partial ones become final, and candidates survive
// only where they reach past the base. Does nothing when no replay is running.
void Engine::end_replay(std::uint32_t source_id, std::string_view reason, EngineUpdate& update) {
  const auto found = sources_.find(source_id);
  if (found == sources_.end() || !found->second.replay) return;
  Source& source = found->second;
  const ReplaySession replay = std::move(*source.replay);
  source.replay.reset();

  source.recognition_floor = std::max({source.recognition_floor, replay_projection_limit(replay)});
  for (const auto& [key, base] : replay.base) {
    const auto it = captions_.find(key);
    if (it == captions_.end()) continue;
    changed_.insert(key);
    if (it->second.phase == CaptionPhase::partial) it->second.phase = CaptionPhase::final;
  }

  // With a floor of 5000 and audio committed through 5600, candidates are kept from 5600 on.
  const std::uint64_t open_start = std::max(source.recognition_floor, source.committed_through);
  for (SuffixCaption& kept : plan_replay_suffix(replay, captions_, source_id, open_start)) {
    if (!make_room_for(kept.key)) {
      update.warnings.emplace_back("replay_suffix_capacity");
      // Suffixes come in start order, so running out of room drops the latest ones.
      break;
    }
    upsert_caption_text(kept.key, kept.sequence, kept.clipped.start, kept.clipped.end, kept.clipped.text,
                        kept.is_final, kept.clipped.words, update);
  }
  reorder_epoch_captions(source_id, replay.epoch);
  update.warnings.emplace_back(reason);
}

void Engine::reorder_epoch_captions(std::uint32_t source_id, std::uint64_t epoch) {
  std::vector<Segment*> ordered;
  for (auto& [key, caption] : epoch_captions(captions_, source_id, epoch)) {
    ordered.push_back(&caption);
  }
  // Captions with equal starts keep the order in which they were collected. The pointers stay good
  // because nothing is added to or erased from captions_ here.
  std::stable_sort(ordered.begin(), ordered.end(),
                   [](const Segment* a, const Segment* b) { return a->range.start < b->range.start; });
  for (Segment* caption : ordered) {
    caption->presentation_order = next_id();
    captions_moved();
    changed_.insert(caption->key);
  }
}

Result<EngineUpdate> Engine::replay_timed_out(const Command::ReplayTimeout& command) {
  const auto found = sources_.find(command.source);
  if (found == sources_.end()) return kUnknownSource;
  Source& source = found->second;
  // A timeout for an earlier epoch must not end the replay that runs now.
  if (!source.replay || source.replay->epoch != command.epoch) return ignore(EngineUpdate{});
  EngineUpdate update;
  end_replay(command.source, "replay_timeout", update);
  commit_settled_captions(command.source, false, update);
  return finish_update(std::move(update), true);
}

}  // namespace tavik_core
