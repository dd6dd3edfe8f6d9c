/*
 * Routes each engine command to the method that carries it out, and implements two of those
 * methods: recognition results that bring provider metadata, and word alignments for an existing
 * caption. The provider path checks a result against its source and the captured audio, writes
 * locale and speakers into the source, then joins the same recognition path as plain results and
 * puts the source back if that path refuses. An alignment replaces only a caption's words. Stale
 * or repeated input is answered through ignore with an empty update, while input that fails a
 * check returns an error before state changes.
 */
#include <utility>

#include "engine/engine.hpp"
#include "caption/word_checks.hpp"
#include "language/locale.hpp"

namespace tavik_core {

namespace {

constexpr EngineError kProviderMetadata{"provider_metadata", "Native provider metadata requires a Soniox stream"};
constexpr EngineError kReversedRange{"invalid_range", "Audio range is reversed"};
constexpr EngineError kProviderOutsideAudio{"invalid_asr_time", "Provider result is outside captured audio"};
constexpr EngineError kInvalidProviderSpeakers{"invalid_speakers", "Invalid provider speaker spans"};
constexpr EngineError kAlignmentLimit{"alignment_limit", "Too many alignment pieces"};
constexpr EngineError kInvalidAlignment{"invalid_alignment",
                                        "Alignment must cover the exact text inside its audio range"};
// Inclusive limit: 4096 words pass, 4097 are refused.
constexpr std::size_t kMaxAlignmentWords = 4096;

}  // namespace

Result<EngineUpdate> Engine::apply(const Command& command) {
  // The branch is picked at compile time for each command type, so only the matching call is
  // instantiated. That is what lets one branch read body.capability although other commands have
  // no such member.
  return std::visit(
      [this](const auto& body) -> Result<EngineUpdate> {
        using Body = std::decay_t<decltype(body)>;
        if constexpr (std::is_same_v<Body, Command::Start>) {
          return start_source(body);
        } else if constexpr (std::is_same_v<Body, Command::Ready>) {
          return ready_source(body);
        } else if constexpr (std::is_same_v<Body, Command::Stop>) {
          return stop_source(body);
        } else if constexpr (std::is_same_v<Body, Command::Retired>) {
          return retire_source(body);
        } else if constexpr (std::is_same_v<Body, Command::Failure>) {
          return fail_source(body);
        } else if constexpr (std::is_same_v<Body, Command::AsrFinalized>) {
          return finalize_source(body);
        } else if constexpr (std::is_same_v<Body, Command::AuxiliaryDisabled>) {
          return disable_auxiliary(body.source, body.session, AuxiliaryKind::all);
        } else if constexpr (std::is_same_v<Body, Command::AuxiliaryCapabilityDisabled>) {
          // The enum has two values, so whatever is not diarization is language detection; a third
          // capability would need its own case here.
          return disable_auxiliary(body.source, body.session,
                                   body.capability == AuxiliaryCapability::diarization
                                       ? AuxiliaryKind::diarization
                                       : AuxiliaryKind::language_detection);
        } else if constexpr (std::is_same_v<Body, Command::ProviderRecognition>) {
          return apply_provider_recognition(body);
        } else if constexpr (std::is_same_v<Body, Command::Asr>) {
          // A plain result has no word timings, so an empty list stands in for them. The last
          // argument is true when the call comes from apply_provider_recognition.
          return apply_recognition(body.key, body.sequence, body.range, body.text, body.is_final, {}, false);
        } else if constexpr (std::is_same_v<Body, Command::Recognition>) {
          return apply_recognition(body.key, body.sequence, body.range, body.text, body.is_final, body.words, false);
        } else if constexpr (std::is_same_v<Body, Command::Alignment>) {
          return apply_alignment(body);
        } else if constexpr (std::is_same_v<Body, Command::Speakers>) {
          // Spans without probabilities go in with an empty frame list: the frame checks have
          // nothing to test, and the rest of the update runs as it does for evidence with frames.
          return apply_speakers(body.source, body.session, body.revision, body.range, body.spans, {});
        } else if constexpr (std::is_same_v<Body, Command::SpeakerEvidence>) {
          return apply_speakers(body.source, body.session, body.revision, body.range, body.spans, body.frames);
        } else if constexpr (std::is_same_v<Body, Command::Target>) {
          return change_target(body);
        } else if constexpr (std::is_same_v<Body, Command::TranslationBoundary>) {
          return record_translation_boundary(body);
        } else if constexpr (std::is_same_v<Body, Command::NextTranslation>) {
          // With false, a waiting preview may be handed out once no final job is queued; with
          // true, the preview requests are not looked at.
          return hand_out_translation(false);
        } else if constexpr (std::is_same_v<Body, Command::NextFinalTranslation>) {
          return hand_out_translation(true);
        } else if constexpr (std::is_same_v<Body, Command::Translation>) {
          return apply_translation(body);
        } else if constexpr (std::is_same_v<Body, Command::RetryTranslation>) {
          return retry_translation(body);
        } else if constexpr (std::is_same_v<Body, Command::Switch>) {
          return request_switch(body.source, body.locale, body.backend, body.replay_from, body.manual);
        } else if constexpr (std::is_same_v<Body, Command::ResumeAutomatic>) {
          return resume_automatic(body);
        } else if constexpr (std::is_same_v<Body, Command::EnableLanguageSelection>) {
          return enable_language_selection(body);
        } else if constexpr (std::is_same_v<Body, Command::SpeechSegment>) {
          return apply_speech_segment(body);
        } else if constexpr (std::is_same_v<Body, Command::UtteranceConsumed>) {
          return apply_utterance_consumed(body);
        } else if constexpr (std::is_same_v<Body, Command::FormalLanguage>) {
          return apply_formal_language(body);
        } else if constexpr (std::is_same_v<Body, Command::LanguageSelected>) {
          return apply_language_selected(body);
        } else if constexpr (std::is_same_v<Body, Command::LanguageVerification>) {
          return apply_language_verification(body);
        } else if constexpr (std::is_same_v<Body, Command::ReplayTimeout>) {
          return replay_timed_out(body);
        } else {
          // A command type added to the variant without a branch above lands here and stops the
          // build, instead of being treated as Lid.
          static_assert(std::is_same_v<Body, Command::Lid>, "every command has an arm");
          return apply_lid(body);
        }
      },
      command.value);
}

// Staleness is tested before content, so a late result is dropped quietly even when its locale,
// range or words are bad. The source is touched only after the last check has passed.
Result<EngineUpdate> Engine::apply_provider_recognition(const Command::ProviderRecognition& command) {
  const auto found = sources_.find(command.key.source);
  if (found == sources_.end()) return kUnknownSource;
  Source& source = found->second;
  // The sequence must rise strictly: with last_sequence at 7, a result numbered 7 is ignored and 8
  // goes on.
  if (command.key.epoch != source.epoch || command.sequence <= source.last_sequence || !source.accepts_results()) {
    return ignore(EngineUpdate{});
  }
  // A committed caption is closed to recognition, so a late result for it is ignored and not
  // reported as an error.
  if (const auto caption = captions_.find(command.key);
      caption != captions_.end() && caption->second.phase == CaptionPhase::committed) {
    return ignore(EngineUpdate{});
  }
  if (source.backend_kind != Backend::soniox || source.replay) return kProviderMetadata;
  // Within an epoch, segments only move forward. After a partial result for segment 5, another for
  // 5 is accepted and one for 4 is ignored; after a final result for 5, only 6 and above pass. A
  // new epoch starts the order afresh.
  if (const auto& last = source.last_provider_result;
      last && last->epoch == command.key.epoch &&
      (command.key.segment < last->segment || (command.key.segment == last->segment && last->is_final))) {
    return ignore(EngineUpdate{});
  }
  auto locale = normalize_locale(command.locale);
  if (!locale) return locale.error();
  const AudioRange range = command.range;
  // Equal start and end pass this test; only a range that runs backwards is refused here.
  if (range.end < range.start) return kReversedRange;
  if (range.start < source.origin || range.end > source.audio_end()) return kProviderOutsideAudio;
  if (auto valid = validate_recognition_words(command.text, range, command.words); !valid) return valid.error();
  if (!valid_speaker_spans(command.speakers, range)) return kInvalidProviderSpeakers;
  if (auto valid = check_text(command.text); !valid) return valid.error();

  // The result's locale and speakers are what its caption is built from; a result the caption
  // history then refuses leaves the source as it was.
  struct Metadata {
    std::string locale;
    std::vector<SpeakerSpan> speakers;
    std::uint64_t revision;
    std::vector<SpeakerFrame> frames;
    std::vector<AudioRange> coverage;
  };
  // Swaps the new values in and keeps the old ones for a rollback. The probability history is
  // emptied because this path takes spans but no frames, and coverage shrinks to this one range.
  // The sequence becomes the speaker revision, so a later speaker update must carry a higher
  // number to be applied.
  Metadata before{std::exchange(source.locale, std::move(*locale)),
                  std::exchange(source.speaker_history, command.speakers),
                  std::exchange(source.speaker_revision, command.sequence),
                  std::exchange(source.speaker_probability_history, {}),
                  std::exchange(source.speaker_coverage_history, {range})};

  auto reply = apply_recognition(command.key, command.sequence, range, command.text, command.is_final,
                                 command.words, true);
  // The source is looked up again, so the code below does not depend on the earlier reference
  // staying valid across the call.
  Source& after = sources_.at(command.key.source);
  if (reply) {
    // Recorded only on success, so a refused result does not move the segment order forward.
    after.last_provider_result = ProviderResult{command.key.epoch, command.key.segment, command.is_final};
  } else {
    after.locale = std::move(before.locale);
    after.speaker_history = std::move(before.speakers);
    after.speaker_revision = before.revision;
    after.speaker_probability_history = std::move(before.frames);
    after.speaker_coverage_history = std::move(before.coverage);
  }
  return reply;
}

// Fits word timings to the exact text they were computed for. For a caption at asr_sequence 12 and
// alignment revision 3, an alignment for sequence 11 is ignored, and so is one for sequence 12
// with revision 3. The size limit comes first, so an oversized list is an error even when the
// caption is unknown.
Result<EngineUpdate> Engine::apply_alignment(const Command::Alignment& command) {
  if (command.words.size() > kMaxAlignmentWords) return kAlignmentLimit;
  const auto found = captions_.find(command.key);
  if (found == captions_.end() || command.source_sequence != found->second.asr_sequence ||
      found->second.alignment_revision >= command.revision) {
    return ignore(EngineUpdate{});
  }
  Segment& caption = found->second;
  if (!words_spell_inside(caption.text, caption.range, command.words)) return kInvalidAlignment;

  caption.words = command.words;
  caption.alignment_revision = command.revision;
  changed_.insert(command.key);
  EngineUpdate update;
  // A committed caption is sent out again with its new words; an open one is only marked in
  // changed_.
  if (caption.phase == CaptionPhase::committed) update.records.push_back(caption);
  return finish_update(std::move(update), true);
}

}  // namespace tavik_core
