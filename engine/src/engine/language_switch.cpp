/*
 * Switches a source to another locale or recognition backend and prepares the replay of recent
 * audio under the new setting. request_switch is the outer step: it decides whether an unchanged
 * setting must still switch, calls switch_language, and after a manual switch clears the selection
 * state. switch_language does its checks before it touches the replay state, then stores the
 * pending restart and the replay, moves the source to stopping and queues the effects for the
 * host. The new epoch belongs to the replay; source.epoch is not changed here.
 */
#include <algorithm>
#include <utility>

#include "caption/selections.hpp"
#include "engine/engine.hpp"
#include "engine/language_switch.hpp"
#include "language/locale.hpp"

namespace tavik_core {

Result<EngineUpdate> Engine::request_switch(std::uint32_t source_id, std::string_view locale,
                                            const std::optional<std::string>& backend,
                                            std::optional<std::uint64_t> replay_from, bool manual) {
  const auto found = sources_.find(source_id);
  if (found == sources_.end()) return kUnknownSource;
  Source& source = found->second;
  // While host selection is on, an automatic request through this entry is refused; a manual one
  // may still override it.
  if (!manual && source.selection) return kLanguageSelectionRequired;

  bool force = false;
  if (manual) {
    // A manual choice of the current locale normally changes nothing, but an undecided or rejected
    // language, a pending utterance request or an already consumed epoch needs a real restart.
    if (source.language_status == LanguageStatus::pending || source.language_status == LanguageStatus::rejected) {
      force = true;
    } else if (source.selection) {
      force = source.selection->utterance_request.pending || source.selection->consumed_epoch == source.epoch;
    }
  }

  auto switched = switch_language(source_id, locale, backend, replay_from, manual, force, EngineUpdate{});
  // Returns before the clearing below, so a refused switch leaves the selection state as it was.
  if (!switched) return switched.error();

  if (manual) {
    Source& after = sources_.at(source_id);
    after.language_status.reset();
    if (after.selection) {
      HostSelection& selection = *after.selection;
      selection.selection_request.reset();
      selection.outside_hold = false;
      selection.utterance_request.pending = false;
      selection.consumed_epoch.reset();
      selection.formal_report.reset();
      selection.accepted_selection.reset();
    }
  }
  // switch_language has already finished this update once. Finishing again, forced for a manual
  // request, publishes the fields cleared since then.
  return finish_update(std::move(*switched), manual);
}

Result<EngineUpdate> Engine::switch_language(std::uint32_t source_id, std::string_view locale,
                                             const std::optional<std::string>& backend,
                                             std::optional<std::uint64_t> replay_from, bool manual, bool force,
                                             EngineUpdate update) {
  auto normalized = normalize_locale(locale);
  if (!normalized) return normalized.error();
  const auto found = sources_.find(source_id);
  if (found == sources_.end()) return kUnknownSource;
  Source& source = found->second;
  if (source.state != SourceState::running) return kSwitchDuringTransition;
  const std::string backend_text = backend ? *backend : source.backend;
  const auto backend_kind = parse_backend(backend_text);
  if (!backend_kind) return backend_kind.error();

  // Compares the normalised locale, so another spelling of the current one counts as unchanged.
  // This comes before the replay check, so repeating the current setting succeeds even during a
  // replay.
  if (!force && *normalized == source.locale && backend_text == source.backend) {
    if (manual) {
      source.manual = true;
      source.automatic = false;
    }
    return finish_update(std::move(update), manual);
  }
  if (source.replay && source.replay->active) return kSwitchDuringReplay;

  const std::uint64_t audio_end = source.audio_end();
  const std::uint64_t delay = config_.commit_delay_samples;
  // Without an explicit start, replay goes back by the commit delay: audio ending at 160000 with a
  // delay of 96000 starts at 64000. Shorter audio starts at 0, which avoids unsigned wrap.
  std::uint64_t requested = replay_from ? *replay_from : (audio_end > delay ? audio_end - delay : 0);
  // Committed captions never change again, so the start is raised to the committed point.
  requested = std::max(requested, source.committed_through);
  if (requested > audio_end) return kReplayInFuture;

  const std::uint64_t widened = widen_replay_start(captions_, source_id, source.session, requested);
  const std::vector<Key> keys = keys_to_replay(captions_, source_id, source.session, widened);
  // The widened start can differ from the requested one, so it is checked again against the
  // retained audio and the committed point.
  if (widened < source.window_start() || widened < source.committed_through) return kReplayUnavailable;

  // An automatic switch to system speech under host selection starts exactly at the requested
  // sample. The base captions and the check above still use the widened start.
  const bool unwidened = !manual && *backend_kind == Backend::system_speech && source.selection.has_value();
  const std::uint64_t replay_start = unwidened ? requested : widened;

  ReplaySession replay;
  replay.active = true;
  replay.replay_start = replay_start;
  replay.switch_end = audio_end;
  replay.requested_start = requested;
  replay.through = audio_end;
  replay.session = source.session;
  // Copies the captions, so the base keeps their present state whatever later happens to
  // captions_. Its keys also stop push_audio from erasing them when withheld.
  for (const Key& key : keys) replay.base.emplace(key, captions_.at(key));
  replay.epoch = next_id();

  const std::uint64_t old_epoch = source.epoch;
  // Must precede the move of replay below, since it reads the new epoch from it. From here on no
  // check can refuse the switch.
  source.pending_restart = PendingRestart{*normalized, backend_text, *backend_kind, replay.epoch, replay_start};
  source.replay = std::move(replay);
  source.state = SourceState::stopping;
  source.drain = false;
  if (manual) {
    source.manual = true;
    source.automatic = false;
  }
  // Stops recognition under the epoch still in use, while the deadline carries the replay's new
  // epoch.
  update.effects.emplace_back(EngineEffect::StopAsr{source_id, old_epoch, false});
  update.effects.emplace_back(EngineEffect::ReplayDeadline{source_id, source.replay->epoch});

  // Open captions wholly before the replay will not be recognised again.
  for (auto& [key, caption] : source_captions(captions_, source_id)) {
    // With a replay from 64000, a partial ending at 64000 becomes final, while one ending at 70000
    // stays open for the replay to replace.
    if (caption.session == source.session && caption.phase == CaptionPhase::partial &&
        caption.range.end <= replay_start) {
      caption.phase = CaptionPhase::final;
      changed_.insert(key);
    }
  }
  // Runs after the replay and restart are stored, so commit_hold_after already reflects them.
  commit_settled_captions(source_id, false, update);
  return finish_update(std::move(update), true);
}

}  // namespace tavik_core
