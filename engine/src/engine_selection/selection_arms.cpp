/*
 * Picks and changes a source's spoken language while its audio runs. Evidence enters through
 * apply_lid: a source with a HostSelection asks for a decision with a SelectLanguage effect, while
 * one without it relies on its LidTracker or on verification decisions. An accepted answer for a
 * different locale is parked in accepted_selection until the FinishUtterance effect is answered by
 * apply_utterance_consumed, and only then does accept_language_selection switch. The handlers
 * share the source's selection, language_status and captions, and reports that come late or do not
 * match the current session or epoch are generally ignored rather than failed.
 */
#include <algorithm>
#include <cmath>
#include <set>
#include <utility>

#include "caption/selections.hpp"
#include "caption/word_checks.hpp"
#include "engine/engine.hpp"
#include "engine/language_switch.hpp"
#include "engine_selection/selection_rules.hpp"
#include "language/locale.hpp"

namespace tavik_core {

namespace {

constexpr EngineError kAuxiliaryDisabled{"auxiliary_disabled",
                                         "Restart the source to restore automatic language detection"};
constexpr EngineError kNoCandidates{"no_candidates", "No automatic language candidates configured"};
constexpr std::size_t kMaxFormalLanguageBytes = 32;
constexpr std::size_t kFormalLanguageLetters = 6;
constexpr std::size_t kMaxCalibrationBytes = 128;

// Translates the optional status into the enum the selection rules read; an unset status becomes
// none, which the rules treat differently from pending when they choose the range to ask about.
SelectionStatus selection_status(const Source& source) {
  if (!source.language_status) return SelectionStatus::none;
  switch (*source.language_status) {
    case LanguageStatus::pending:
      return SelectionStatus::pending;
    case LanguageStatus::accepted:
      return SelectionStatus::accepted;
    case LanguageStatus::rejected:
      return SelectionStatus::rejected;
  }
  return SelectionStatus::none;
}

// An open caption of the source's session that ends after its language boundary.
bool after_language_boundary(const Segment& caption, const Source& source) {
  return caption.session == source.session && caption.phase != CaptionPhase::committed &&
         caption.range.end > source.selection->language_boundary;
}

// Either flag stops automatic decisions. apply_speech_segment tests auxiliary_disabled alone, so
// speech boundaries are still tracked when only language detection is disabled.
bool detection_off(const Source& source) { return source.auxiliary_disabled || source.language_detection_disabled; }

}  // namespace

// Gives the source a fresh HostSelection with pending status. From then on apply_lid sends its
// evidence to select_language_from_evidence, and apply_language_verification ignores the source.
Result<EngineUpdate> Engine::enable_language_selection(const Command::EnableLanguageSelection& command) {
  const auto found = sources_.find(command.source);
  if (found == sources_.end()) return kUnknownSourceLifecycle;
  Source& source = found->second;
  // Selection must exist before the first sample, so that no audio lies outside its boundary
  // tracking. Once audio_end has moved off zero or the source has left the starting state, the
  // command fails.
  if (command.session != source.session || source.state != SourceState::starting || source.audio_end() != 0 ||
      !source.language_setup || source.backend_kind != Backend::system_speech) {
    return kSelectionTooLate;
  }
  source.selection = HostSelection{};
  source.language_status = LanguageStatus::pending;
  return finish_update(EngineUpdate{}, true);
}

// Hands a source back to automatic detection after a manual language choice. A source that is not
// manual is left as it is, so repeating the command changes nothing.
Result<EngineUpdate> Engine::resume_automatic(const Command::ResumeAutomatic& command) {
  const auto found = sources_.find(command.source);
  if (found == sources_.end()) return kUnknownSourceLifecycle;
  Source& source = found->second;
  if (detection_off(source)) return kAuxiliaryDisabled;
  if (!source.language_setup) return kNoCandidates;
  if (!source.manual) return ignore(EngineUpdate{});
  source.manual = false;
  source.automatic = true;
  if (source.selection) {
    HostSelection& selection = *source.selection;
    // Moving the boundary to the present audio end keeps captions that ended under the manual
    // language out of the new unverified stretch. A caption that ends later still counts, even if
    // it began before this point.
    selection.language_boundary = source.audio_end();
    // Dropping both outstanding requests makes late answers to them fail their matching checks. A
    // last_request_sample of zero means no earlier request, so the next evidence need not wait for
    // the spacing.
    selection.selection_request.reset();
    selection.formal_report.reset();
    selection.last_request_sample = 0;
    selection.utterance_request.pending = false;
    source.language_status = LanguageStatus::pending;
  }
  return finish_update(EngineUpdate{}, true);
}

// Records the start or end of a speech segment. Sequences must rise, so a repeated or reordered
// report is ignored, and an invalid one returns its error before the sequence is stored.
Result<EngineUpdate> Engine::apply_speech_segment(const Command::SpeechSegment& command) {
  const auto found = sources_.find(command.source);
  if (found == sources_.end()) return kUnknownSource;
  Source& source = found->second;
  const bool live = source.state == SourceState::starting || source.state == SourceState::running ||
                    source.state == SourceState::stopping;
  if (!source.selection || command.session != source.session || source.auxiliary_disabled || !live ||
      command.sequence <= source.selection->speech_sequence) {
    return ignore(EngineUpdate{});
  }
  if (auto valid = check_speech_segment(*source.selection, command.start, command.end, command.through,
                                        source.audio_end(), source.window_start());
      !valid) {
    return valid.error();
  }

  if (command.start) {
    const std::uint64_t start = *command.start;
    HostSelection& selection = *source.selection;
    // An outside hold ends only with speech that starts at or after the end of the range judged
    // outside. With outside_since at 64000, a start at 70000 lifts the hold and one at 60000 does
    // not.
    const bool held = selection.outside_hold && start >= selection.outside_since;
    std::uint64_t boundary = start;
    // While the language is still pending, a new segment must not shrink the unverified stretch.
    // With the boundary at 16000 and a start at 40000, the boundary stays at 16000 so the earlier
    // speech is still covered.
    if (source.language_status == LanguageStatus::pending && !held) {
      boundary = std::min(start, selection.language_boundary);
    }
    if (!source.manual) note_speech_boundary(command.source, boundary);
    // note_speech_boundary ran while outside_hold was still set and so left the status rejected;
    // this puts it back to pending. Raising recognition_floor to the new start leaves the outside
    // speech below the floor.
    if (held) {
      source.recognition_floor = std::max(source.recognition_floor, start);
      source.language_status = LanguageStatus::pending;
      selection.outside_hold = false;
    }
    // The new id ties later requests to this segment. Clearing the request, the hint and the
    // formal report stops facts about the previous segment from deciding this one, and the zero
    // sample lets a question go out at once.
    selection.open_speech_id = next_id();
    selection.open_speech_start = start;
    selection.speech_phase = SpeechPhase::open;
    selection.selection_request.reset();
    selection.answered_hint.reset();
    selection.formal_report.reset();
    selection.last_request_sample = 0;
  }
  HostSelection& selection = *source.selection;
  selection.speech_sequence = command.sequence;
  selection.speech_through = command.through;
  // Closing keeps open_speech_id, so an answer about this segment still matches until another
  // segment starts.
  if (command.end) {
    selection.speech_phase = SpeechPhase::closed;
    selection.speech_end = *command.end;
  }
  return finish_update(EngineUpdate{}, true);
}

// Completes the handshake begun by request_finish_utterance: finalizes captions through the
// consumed sample, then carries out a parked language switch if there is one.
Result<EngineUpdate> Engine::apply_utterance_consumed(const Command::UtteranceConsumed& command) {
  const auto found = sources_.find(command.source);
  if (found == sources_.end()) return kUnknownSource;
  Source& source = found->second;
  // Request id zero stands for the end of input and counts only while a draining source is
  // stopping. Any other report must match the pending request in both id and epoch.
  const bool eof = command.request_id == 0 && source.state == SourceState::stopping && source.drain;
  const bool matching = source.selection && source.selection->utterance_request.pending &&
                        source.selection->utterance_request.request_id == command.request_id &&
                        source.selection->utterance_request.epoch == command.epoch;
  if (command.session != source.session || command.epoch != source.epoch || !(eof || matching)) {
    return ignore(EngineUpdate{});
  }
  // The consumed sample must lie between the source's origin and its audio end, and may not pass
  // the end that was requested. If 80000 was asked for, a report of 80001 fails even when more
  // audio has been captured.
  const bool pending = source.selection && source.selection->utterance_request.pending;
  if (command.through < source.origin || command.through > source.audio_end() ||
      (pending && command.through > source.selection->utterance_request.through)) {
    return kInvalidUtteranceEndpoint;
  }

  EngineUpdate update;
  std::optional<AcceptedSelection> accepted;
  if (source.selection) {
    source.selection->utterance_request.pending = false;
    // Remembering the epoch keeps request_finish_utterance from asking again for an utterance that
    // has already been consumed.
    source.selection->consumed_epoch = command.epoch;
    // Moving out of an optional leaves it engaged, so the explicit reset is what prevents a second
    // report from applying the same selection again.
    accepted = std::move(source.selection->accepted_selection);
    source.selection->accepted_selection.reset();
  }
  finalize_through(command.source, command.epoch, command.through, update);
  // At end of input the parked selection is dropped instead of applied, and the remaining captions
  // are settled in the current language.
  if (accepted && !eof) return accept_language_selection(command.source, *accepted, command.through, std::move(update));
  commit_settled_captions(command.source, false, update);
  return finish_update(std::move(update), true);
}

// Keeps the latest text-based language report, which the evidence rules weigh against the acoustic
// ranking. It must refer to the source's newest sequence, and a confidence that is not finite or
// lies outside 0 to 1 causes the report to be ignored.
Result<EngineUpdate> Engine::apply_formal_language(const Command::FormalLanguage& command) {
  const auto found = sources_.find(command.key.source);
  if (found == sources_.end()) return kUnknownSource;
  Source& source = found->second;
  const bool usable_confidence =
      !command.confidence || (std::isfinite(*command.confidence) && *command.confidence >= 0.0 &&
                              *command.confidence <= 1.0);
  if (command.key.epoch != source.epoch || command.sequence != source.last_sequence || !source.selection ||
      !usable_confidence) {
    return ignore(EngineUpdate{});
  }
  HostSelection& selection = *source.selection;
  const auto caption = captions_.find(command.key);
  // The report is kept only if the caption is still at the same recognition sequence and has at
  // least six letters. Otherwise the old report is cleared too, so a past language cannot speak
  // for newer text.
  if (caption != captions_.end() && caption->second.asr_sequence == command.sequence &&
      has_alphabetic_characters(caption->second.text, kFormalLanguageLetters) && command.language &&
      command.language->size() <= kMaxFormalLanguageBytes) {
    selection.formal_report = FormalReport{*command.language, caption->second.range.end, command.confidence};
  } else {
    selection.formal_report.reset();
  }
  return finish_update(EngineUpdate{}, false);
}

// Takes the host's answer to a SelectLanguage effect. There are three results: park a switch to
// another locale, confirm the current locale, or leave the speech unaccepted and withhold it if it
// was judged outside.
Result<EngineUpdate> Engine::apply_language_selected(const Command::LanguageSelected& command) {
  const auto found = sources_.find(command.source);
  if (found == sources_.end()) return kUnknownSource;
  Source& source = found->second;
  if (command.session != source.session || command.epoch != source.epoch || source.state != SourceState::running ||
      source.manual || detection_off(source) || !source.selection || !source.selection->selection_request) {
    return ignore(EngineUpdate{});
  }
  HostSelection& selection = *source.selection;
  const SelectionRequest& request = *selection.selection_request;
  // The answer must match the outstanding request and the segment now open, since a newer segment
  // may have replaced the one that was asked about.
  if (request.request_id != command.request_id || request.epoch != command.epoch ||
      request.speech_id != selection.open_speech_id) {
    return ignore(EngineUpdate{});
  }

  using Outcome = SelectionOutcome;
  // These checks come before the request is cleared, so a malformed answer returns an error and
  // leaves the request open for a corrected one.
  if (command.outcome == Outcome::outside && !request.outside_hint) return kOutsideNeedsEvidence;
  if (command.outcome != Outcome::accepted && command.locale) return kRejectedWithLocale;
  std::string locale;
  if (command.outcome == Outcome::accepted) {
    if (!command.locale) return kAcceptedWithoutLocale;
    auto normalized = normalize_locale(*command.locale);
    if (!normalized) return normalized.error();
    if (!source.language_setup || !source.language_setup->is_candidate(*normalized)) return kSelectedLocaleNotAllowed;
    locale = std::move(*normalized);
  }

  const bool stale = selection_answer_is_stale(request, source.audio_end(), source.window_start());
  // The copy is needed because request refers into the optional that the next statement empties.
  const SelectionRequest taken = request;
  selection.selection_request.reset();
  // Keeping the hint lets the rules avoid asking again about the same outside language after a
  // rejection.
  selection.answered_hint = taken.hint;

  EngineUpdate update;
  // The switch may not reach back before the current boundary: a range starting at 40000 with the
  // boundary at 56000 gives 56000.
  const std::uint64_t from = std::max(taken.range_start, selection.language_boundary);
  // A different locale is not applied here. The current utterance must be consumed first, so the
  // choice is parked and apply_utterance_consumed picks it up when the answer arrives.
  if (command.outcome == Outcome::accepted && !stale && locale != source.locale) {
    selection.accepted_selection = AcceptedSelection{locale, from, taken.speech_id};
    request_finish_utterance(command.source, source.audio_end(), update);
    return finish_update(std::move(update), true);
  }
  // The locale is already right, so no replay is needed: this epoch's captions lose their pending
  // mark, except withheld ones, which stay pending.
  if (command.outcome == Outcome::accepted && !stale) {
    source.language_status = LanguageStatus::accepted;
    if (selection.outside_hold) source.recognition_floor = std::max(source.recognition_floor, from);
    selection.outside_hold = false;
    for (auto& [key, caption] : epoch_captions(captions_, command.source, source.epoch)) {
      if (caption.session == source.session && !withheld_.contains(key)) caption.language_pending = false;
    }
    update.warnings.emplace_back("language_selection_accepted");
    return finish_update(std::move(update), true);
  }

  // A stale outside answer starts no hold and is reported as stale, like a stale acceptance.
  const bool outside = command.outcome == Outcome::outside && !stale;
  if (outside) {
    selection.outside_hold = true;
    selection.outside_since = taken.range_end;
  }
  // A hold from an earlier answer keeps the status rejected even when this answer is merely
  // rejected or stale.
  source.language_status = selection.outside_hold ? LanguageStatus::rejected : LanguageStatus::pending;
  if (outside) {
    for (auto& [key, caption] : source_captions(captions_, command.source)) {
      // Only uncommitted captions that end past the boundary are withheld. Their translations are
      // invalidated, dropped from the queue and cancelled, so that work on rejected speech does
      // not go on.
      if (!after_language_boundary(caption, source)) continue;
      withheld_.insert(key);
      captions_moved();
      invalidate_translation(caption);
      drop_queued_translation(key);
      cancel_translation_of(key, update);
      changed_.insert(key);
    }
  }
  update.warnings.emplace_back(stale ? "language_selection_stale" : "language_selection_unaccepted");
  return finish_update(std::move(update), true);
}

// Applies a verified decision to an automatic source that has no HostSelection. Sequences must
// rise and windows may not overlap: after one ending at 64000, the next must start at 64000 or
// later.
Result<EngineUpdate> Engine::apply_language_verification(const Command::LanguageVerification& command) {
  const VerifiedDecision& decision = command.decision;
  const auto found = sources_.find(decision.source);
  if (found == sources_.end()) return kUnknownSource;
  Source& source = found->second;
  if (decision.session != source.session || decision.epoch != source.epoch ||
      source.state != SourceState::running || !source.automatic || source.manual || source.replay ||
      source.selection || decision.sequence <= source.verification_sequence ||
      decision.range.start < source.verified_through) {
    return ignore(EngineUpdate{});
  }
  if (auto valid = check_verification_window(decision, source.audio_end(), source.window_start()); !valid) {
    return valid.error();
  }

  // The decision holds only if it was based on exactly the captions, at their present text
  // revisions, that overlap its window. One revised, added or missing caption makes the sets
  // differ and the decision is ignored. Ranges are half-open, so a caption at 16000 to 32000 is no
  // part of a window starting at 32000.
  std::set<std::pair<Key, std::uint64_t>> seen;
  for (const VerificationBase& base : decision.base) seen.emplace(base.key, base.text_revision);
  std::set<std::pair<Key, std::uint64_t>> current;
  for (auto& [key, caption] : source_captions(captions_, decision.source)) {
    if (caption.session == source.session && caption.range.start < decision.range.end &&
        decision.range.start < caption.range.end) {
      current.emplace(key, caption.text_revision);
    }
  }
  if (seen != current) return ignore(EngineUpdate{});

  std::string locale;
  if (decision.outcome == VerificationOutcome::switch_language) {
    // A switch needs a calibration id of 1 to 128 bytes and a boundary inside the window; a
    // boundary equal to the window's end is refused.
    const bool calibrated = decision.calibration_id && !decision.calibration_id->empty() &&
                            decision.calibration_id->size() <= kMaxCalibrationBytes;
    if (!calibrated || !decision.locale || !decision.boundary || *decision.boundary < decision.range.start ||
        *decision.boundary >= decision.range.end) {
      return kUncalibratedVerification;
    }
    auto normalized = normalize_locale(*decision.locale);
    if (!normalized) return normalized.error();
    if (!source.language_setup || !source.language_setup->is_candidate(*normalized)) {
      return kVerifiedLocaleNotCandidate;
    }
    locale = std::move(*normalized);
  }

  // Progress is stored only after all checks have passed, so a refused decision does not use up
  // its sequence or its window.
  source.verification_sequence = decision.sequence;
  source.verified_through = decision.range.end;
  EngineUpdate update;
  switch (decision.outcome) {
    case VerificationOutcome::switch_language:
      return request_switch(decision.source, locale, std::nullopt, *decision.boundary, false);
    case VerificationOutcome::keep:
      break;
    case VerificationOutcome::insufficient:
      update.warnings.emplace_back("verification_insufficient");
      break;
    case VerificationOutcome::suspected_mixed:
      update.warnings.emplace_back("verification_mixed");
      break;
  }
  return finish_update(std::move(update), true);
}

// Routes language evidence. With a HostSelection it may lead to a question to the host; otherwise
// the tracker gathers it and may propose a switch directly.
Result<EngineUpdate> Engine::apply_lid(const Command::Lid& command) {
  const auto found = sources_.find(command.source);
  if (found == sources_.end()) return kUnknownSource;
  Source& source = found->second;
  if (source.selection) return select_language_from_evidence(command.source, command.epoch, command.evidence);
  if (command.epoch != source.epoch || source.state != SourceState::running || source.manual ||
      detection_off(source) || source.replay) {
    return ignore(EngineUpdate{});
  }
  if (!source.language_setup) return finish_update(EngineUpdate{}, false);
  const auto proposal = LidTracker::observe(*source.language_setup, command.evidence, source.audio_end());
  if (!proposal) return finish_update(EngineUpdate{}, false);

  auto switched = request_switch(command.source, proposal->locale, std::nullopt, proposal->replay_from, false);
  // Missing replay audio is no failure here: the tracker's pending proposal is cleared and the
  // switch is reported as deferred, while other errors go back to the caller.
  if (!switched && switched.error() == kReplayUnavailable) {
    sources_.at(command.source).language_setup->tracker().clear_pending();
    EngineUpdate update;
    update.warnings.emplace_back(kSwitchDeferredWarning);
    return ignore(std::move(update));
  }
  return switched;
}

// Opens an unverified stretch at the given sample and marks the captions that end after it as
// pending. An outside hold keeps the status rejected.
void Engine::note_speech_boundary(std::uint32_t source_id, std::uint64_t sample) {
  const auto found = sources_.find(source_id);
  if (found == sources_.end() || !found->second.selection) return;
  Source& source = found->second;
  HostSelection& selection = *source.selection;
  // The boundary never falls inside committed audio: a sample of 30000 with 48000 already
  // committed gives 48000.
  selection.language_boundary = std::max(sample, source.committed_through);
  source.language_status = selection.outside_hold ? LanguageStatus::rejected : LanguageStatus::pending;
  for (auto& [key, caption] : source_captions(captions_, source_id)) {
    if (!after_language_boundary(caption, source)) continue;
    caption.language_pending = true;
    changed_.insert(key);
  }
}

// Asks the backend to finish the utterance through the given sample. At most one request is
// outstanding, and none is made for an epoch already consumed.
void Engine::request_finish_utterance(std::uint32_t source_id, std::uint64_t through, EngineUpdate& update) {
  Source& source = sources_.at(source_id);
  HostSelection& selection = *source.selection;
  if (selection.utterance_request.pending || selection.consumed_epoch == source.epoch) return;
  const std::uint64_t request_id = next_id();
  selection.utterance_request = UtteranceRequest{true, request_id, source.epoch, through};
  update.effects.emplace_back(
      EngineEffect::FinishUtterance{source_id, source.session, source.epoch, request_id, {source.origin, through}});
}

// Gathers the source state for plan_selection_from_evidence and carries out its plan. Evidence is
// ignored while a question or a finish request is open, or if it ends no later than the evidence
// behind the last question.
Result<EngineUpdate> Engine::select_language_from_evidence(std::uint32_t source_id, std::uint64_t epoch,
                                                            const Evidence& evidence) {
  Source& source = sources_.at(source_id);
  HostSelection& selection = *source.selection;
  if (epoch != source.epoch || source.state != SourceState::running || source.manual || detection_off(source) ||
      selection.selection_request || selection.utterance_request.pending || source.replay ||
      !source.language_setup || evidence.range.end <= selection.last_request_sample) {
    return ignore(EngineUpdate{});
  }
  // The inputs hold only a pointer to this vector, so it must outlive the planning call.
  const std::vector<std::string> candidates = source.language_setup->candidate_locales();
  SelectionInputs inputs;
  inputs.audio_end = source.audio_end();
  inputs.oldest_retained = source.window_start();
  inputs.status = selection_status(source);
  inputs.locale = source.locale;
  inputs.candidates = &candidates;
  inputs.selection = &selection;
  auto plan = plan_selection_from_evidence(evidence, inputs);
  if (!plan) return plan.error();

  switch (plan->action) {
    case SelectionPlan::Action::none:
      return finish_update(EngineUpdate{}, false);
    case SelectionPlan::Action::note_boundary:
      note_speech_boundary(source_id, plan->boundary);
      return finish_update(EngineUpdate{}, true);
    case SelectionPlan::Action::ask:
      break;
  }
  // Asking reopens the stretch first, so an accepted source goes back to pending before the answer
  // is known. The request is stored before the effect is returned, because the answer is matched
  // against it.
  note_speech_boundary(source_id, plan->boundary);
  const std::uint64_t request_id = next_id();
  selection.selection_request = SelectionRequest{plan->hint,       request_id,       source.epoch,
                                                 plan->range.start, plan->range.end, selection.open_speech_id,
                                                 plan->outside_hint};
  selection.last_request_sample = evidence.range.end;
  EngineUpdate update;
  update.effects.emplace_back(EngineEffect::SelectLanguage{source_id, source.session, source.epoch, request_id,
                                                           plan->range, candidates, plan->outside_hint});
  return finish_update(std::move(update), true);
}

// Switches to the accepted locale and replays from the chosen sample. If that audio is no longer
// available, it tries once more from a later point and warns that the prefix was omitted.
Result<EngineUpdate> Engine::accept_language_selection(std::uint32_t source_id, const AcceptedSelection& accepted,
                                                       std::uint64_t through, EngineUpdate update) {
  bool prefix_omitted = false;
  // The update is passed by copy here so that its effects and warnings are still intact for the
  // second attempt, which can then move it.
  auto switched = switch_language(source_id, accepted.locale, std::nullopt, accepted.replay_from, false, true, update);
  if (!switched && switched.error() == kReplayUnavailable) {
    // With the utterance consumed through 90000 and the window starting at 60000, the retry begins
    // at 90000; if the window starts at 95000, it begins there.
    const std::uint64_t later = std::max(through, sources_.at(source_id).window_start());
    switched = switch_language(source_id, accepted.locale, std::nullopt, later, false, true, std::move(update));
    prefix_omitted = true;
  }
  if (!switched) return switched.error();

  Source& source = sources_.at(source_id);
  EngineUpdate result = std::move(*switched);
  if (prefix_omitted) result.warnings.emplace_back("language_selection_unverified_prefix_omitted");
  if (source.selection) {
    HostSelection& selection = *source.selection;
    // The acceptance covers only the segment that was asked about. If another has started since,
    // the status goes back to pending so that segment gets its own check.
    source.language_status =
        selection.open_speech_id == accepted.speech_id ? LanguageStatus::accepted : LanguageStatus::pending;
    selection.outside_hold = false;
    result.warnings.emplace_back("language_selection_accepted");
    if (selection.language_boundary < accepted.replay_from) {
      result.warnings.emplace_back("language_selection_unverified_prefix_omitted");
    }
  }
  return finish_update(std::move(result), true);
}

}  // namespace tavik_core
