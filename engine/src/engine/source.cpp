/*
 * Moves a source between starting, running, stopping, stopped and failed in answer to commands. A
 * handler finds the source, changes its record, queues effects such as StartAsr or StopAsr, and
 * ends in finish_update, or in ignore when the command no longer applies. Stopping takes two
 * steps: stop_source asks the recogniser to end, and retire_source later settles the captions or
 * starts the pending restart. Commands that report on a recogniser carry an epoch, so a late
 * report from an earlier run is ignored.
 */
#include "engine/source.hpp"

#include <algorithm>
#include <utility>

#include "caption/selections.hpp"
#include "caption/word_checks.hpp"
#include "engine/engine.hpp"
#include "language/locale.hpp"

namespace tavik_core {

namespace {

constexpr EngineError kSourceBusy{"source_busy", "Stop and retire the source before restarting it"};
constexpr EngineError kSourceLimit{"source_limit", "At most two input sources are supported"};
constexpr EngineError kInvalidAsrFinalization{"invalid_asr_finalization",
                                              "Finalization must refer to captured audio in the current epoch"};
constexpr std::string_view kStartupOutlasted = "Recognition startup outlasted the audio history";
constexpr std::uint64_t kSamplesPerSecond = 16'000;

}  // namespace

// The request id appears only while the selection has a request outstanding. language_status comes
// from the source itself, so it is reported with or without a selection.
SourceStatus source_status_of(const Source& source) {
  SourceStatus status;
  status.source = source.id;
  status.epoch = source.epoch;
  status.session = source.session;
  status.locale = source.locale;
  status.backend = source.backend;
  status.auxiliary_disabled = source.auxiliary_disabled;
  status.diarization_disabled = source.diarization_disabled;
  status.language_detection_disabled = source.language_detection_disabled;
  status.state = source.state;
  status.automatic = source.automatic;
  status.error = source.error;
  if (source.selection) {
    status.language_boundary = source.selection->language_boundary;
    if (source.selection->selection_request) status.language_request = source.selection->selection_request->request_id;
  }
  status.language_status = source.language_status;
  return status;
}

Result<EngineUpdate> Engine::start_source(const Command::Start& command) {
  const auto existing = sources_.find(command.source);
  // A stopped source keeps its entry, so restarting it is not held to the limit. A third id is
  // refused even when both known sources are stopped.
  if (existing != sources_.end()) {
    if (existing->second.state != SourceState::stopped) return kSourceBusy;
  } else if (sources_.size() >= kMaxSources) {
    return kSourceLimit;
  }
  // Backend, locale and candidates are all checked before sources_ is touched, so a refused start
  // leaves an earlier stopped record as it was.
  const auto backend = parse_backend(command.backend);
  if (!backend) return backend.error();
  auto locale = normalize_locale(command.locale);
  if (!locale) return locale.error();
  std::optional<LanguageSetup> setup;
  if (!command.candidates.empty()) {
    auto created = LanguageSetup::create(command.candidates, *locale, config_.lid);
    if (!created) return created.error();
    setup.emplace(std::move(*created));
  }
  const std::uint64_t id = next_id();
  // The capacity is in samples: 30 seconds of history make 30 * 16,000 = 480,000.
  auto audio = AudioHistory::create(config_.history_seconds * kSamplesPerSecond);
  if (!audio) return audio.error();

  // Building a new record, not reusing the stopped one, puts flags, errors and audio positions
  // back to their defaults.
  Source source(command.source, std::move(*audio));
  // Epoch and session start out equal. A restart in retire_source changes the epoch and keeps the
  // session.
  source.epoch = id;
  source.session = id;
  source.locale = std::move(*locale);
  source.backend = command.backend;
  source.backend_kind = *backend;
  source.state = SourceState::starting;
  source.automatic = setup.has_value();
  source.language_setup = std::move(setup);
  if (existing != sources_.end()) {
    existing->second = std::move(source);
  } else {
    sources_.emplace(command.source, std::move(source));
  }
  const Source& started = sources_.at(command.source);

  EngineUpdate update;
  update.effects.emplace_back(EngineEffect::StartAsr{started.id, started.epoch, started.locale, started.backend, 0});
  return finish_update(std::move(update), true);
}

Result<EngineUpdate> Engine::ready_source(const Command::Ready& command) {
  const auto found = sources_.find(command.source);
  if (found == sources_.end()) return kUnknownSourceLifecycle;
  Source& source = found->second;
  EngineUpdate update;
  if (command.epoch != source.epoch || source.state != SourceState::starting) return ignore(std::move(update));

  // The recogniser has to be fed from origin, so that sample must still be in the history. With
  // origin 0, a window starting at 0 works; one starting at 16,000 has lost the first second and
  // the source fails.
  if (source.origin >= source.window_start()) {
    source.state = SourceState::running;
    if (source.language_setup) source.language_setup->mark_recognizer_ready(source.locale, source.audio_end());
    update.effects.emplace_back(EngineEffect::PumpAudio{source.id, source.epoch, source.origin});
  } else {
    source.state = SourceState::failed;
    source.error = std::string(kStartupOutlasted);
    update.effects.emplace_back(EngineEffect::StopAsr{source.id, source.epoch, false});
  }
  return finish_update(std::move(update), true);
}

Result<EngineUpdate> Engine::stop_source(const Command::Stop& command) {
  const auto found = sources_.find(command.source);
  if (found == sources_.end()) return kUnknownSourceLifecycle;
  Source& source = found->second;
  EngineUpdate update;
  // This and the replay ending come before the state check, so they happen even for a source that
  // is already stopped.
  discard_pending_selection(source);
  if (!command.drain) end_replay(command.source, "replay_cancelled", update);
  switch (source.state) {
    case SourceState::stopping:
      // A second stop gives up the restart and the drain, whatever the command's own drain says,
      // so results are no longer accepted. No further StopAsr is queued.
      source.pending_restart.reset();
      source.drain = false;
      return finish_update(std::move(update), true);
    case SourceState::stopped:
      return ignore(std::move(update));
    case SourceState::starting:
    case SourceState::running:
    case SourceState::failed:
      break;
  }
  source.state = SourceState::stopping;
  source.drain = command.drain;
  source.pending_restart.reset();
  update.effects.emplace_back(EngineEffect::StopAsr{source.id, source.epoch, source.drain});
  return finish_update(std::move(update), true);
}

Result<EngineUpdate> Engine::retire_source(const Command::Retired& command) {
  const auto found = sources_.find(command.source);
  if (found == sources_.end()) return kUnknownSourceLifecycle;
  Source& source = found->second;
  EngineUpdate update;
  if (command.epoch != source.epoch ||
      (source.state != SourceState::stopping && source.state != SourceState::failed)) {
    return ignore(std::move(update));
  }

  std::optional<PendingRestart> restart = std::move(source.pending_restart);
  // Moving from an optional leaves it engaged with a moved-from value, so it has to be cleared
  // explicitly.
  source.pending_restart.reset();
  if (restart) {
    // The same session goes on under a new epoch. Sequence numbers begin again at 0, while origin
    // and finalized_through take the restart point, so recognition resumes there and not at sample
    // 0.
    source.epoch = restart->epoch;
    source.locale = std::move(restart->locale);
    source.backend = std::move(restart->backend);
    source.backend_kind = restart->backend_kind;
    source.state = SourceState::starting;
    source.last_sequence = 0;
    source.origin = restart->origin;
    source.finalized_through = restart->origin;
    update.effects.emplace_back(
        EngineEffect::StartAsr{source.id, source.epoch, source.locale, source.backend, source.origin});
    return finish_update(std::move(update), true);
  }

  source.state = SourceState::stopped;
  end_replay(source.id, "replay_incomplete", update);
  // With a selection present, partial captions become final first, so the commit pass below meets
  // them as final.
  if (source.selection) {
    for (auto& [key, caption] : source_captions(captions_, source.id)) {
      if (caption.phase == CaptionPhase::partial) {
        caption.phase = CaptionPhase::final;
        changed_.insert(key);
      }
    }
  }
  commit_settled_captions(source.id, true, update);
  // Runs after the commit pass, so that captions settled there are kept and those still open are
  // erased.
  for (const Key& key : keys_of_open_source_captions(captions_, source.id, withheld_)) erase_caption(key);
  return finish_update(std::move(update), true);
}

// A matching epoch is enough, whatever the state. Clearing the pending restart means that the
// later retirement ends in stopped, not in a new start.
Result<EngineUpdate> Engine::fail_source(const Command::Failure& command) {
  if (auto valid = check_text(command.message); !valid) return valid.error();
  const auto found = sources_.find(command.source);
  if (found == sources_.end()) return kUnknownSource;
  Source& source = found->second;
  EngineUpdate update;
  if (command.epoch != source.epoch) return ignore(std::move(update));

  end_replay(source.id, "replay_failed", update);
  source.state = SourceState::failed;
  source.error = command.message;
  source.pending_restart.reset();
  if (source.selection) source.selection->accepted_selection.reset();
  update.effects.emplace_back(EngineEffect::StopAsr{source.id, source.epoch, false});
  return finish_update(std::move(update), true);
}

Result<EngineUpdate> Engine::finalize_source(const Command::AsrFinalized& command) {
  const auto found = sources_.find(command.source);
  if (found == sources_.end()) return kUnknownSource;
  Source& source = found->second;
  EngineUpdate update;
  // Finalization must match the last sequence and move forward: with finalized_through at 8,000,
  // another 8,000 is ignored. So is one that arrives while stopping without drain.
  if (command.epoch != source.epoch || command.sequence != source.last_sequence ||
      source.finalized_through >= command.through || !source.accepts_results()) {
    return ignore(std::move(update));
  }
  // audio_end is one past the newest sample, so it is a valid end itself: with origin 16,000 and
  // end 48,000, 48,000 passes and 48,001 is an error. Checked after the stale cases, which are
  // ignored and not reported as errors.
  if (command.through < source.origin || command.through > source.audio_end()) return kInvalidAsrFinalization;
  finalize_through(source.id, source.epoch, command.through, update);
  commit_settled_captions(source.id, false, update);
  return finish_update(std::move(update), true);
}

}  // namespace tavik_core
