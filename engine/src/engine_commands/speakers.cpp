/*
 * Applies speaker activity to a source and its captions, and turns off diarization, language
 * detection or both. An update is validated as a whole, worked into new copies of the source's
 * histories, stored only when all of them fit, and then carried into each overlapping caption of
 * the same session. Turning diarization off sets a flag that is tested at the start of an update,
 * so later speaker updates for that source are ignored. Both paths mark the captions they touch in
 * changed_ and send committed ones out again.
 */
#include <algorithm>
#include <cmath>
#include <utility>

#include "caption/selections.hpp"
#include "caption/word_checks.hpp"
#include "engine/engine.hpp"

namespace tavik_core {

namespace {

constexpr EngineError kEmptySpeakerUpdate{"invalid_speakers",
                                          "Empty speaker updates require an explicit replacement range"};
constexpr EngineError kInvalidSpeakers{"invalid_speakers", "Invalid speaker activity on the original audio timeline"};
constexpr EngineError kInvalidSpeakerFrames{"invalid_speaker_frames",
                                            "Invalid independent speaker probabilities or frame times"};
constexpr EngineError kProbabilityHistoryFull{"speaker_capacity", "Speaker probability history is full"};
constexpr EngineError kCoverageHistoryFull{"speaker_capacity", "Speaker coverage history is full"};
constexpr EngineError kSpeakerHistoryFull{"speaker_capacity", "Speaker history exceeded its bounded capacity"};
// Applied separately to the incoming frames and to each of the three histories; exactly 4096
// entries still fit.
constexpr std::size_t kMaxSpeakerEntries = 4096;

bool valid_probability(float p) { return std::isfinite(p) && p >= 0.0f && p <= 1.0f; }

}  // namespace

// Revisions must rise strictly: with revision 8 stored, another 8 is ignored. An explicit range is
// the only way to send an update without spans, since there is then nothing to derive the range
// from.
Result<EngineUpdate> Engine::apply_speakers(std::uint32_t source_id, std::uint64_t session, std::uint64_t revision,
                                            std::optional<AudioRange> given, const std::vector<SpeakerSpan>& spans,
                                            const std::vector<SpeakerFrame>& frames) {
  const auto found = sources_.find(source_id);
  if (found == sources_.end()) return kUnknownSource;
  Source& source = found->second;
  if (session != source.session || source.auxiliary_disabled || source.diarization_disabled ||
      revision <= source.speaker_revision) {
    return ignore(EngineUpdate{});
  }

  AudioRange range;
  if (given) {
    range = *given;
  } else if (!spans.empty()) {
    // Without a given range, the update covers everything from the earliest start to the latest
    // end. Spans 100-200 and 300-400 give 100-400, so the gap between them is part of the update
    // too.
    range = spans.front().range;
    for (const SpeakerSpan& span : spans) {
      range.start = std::min(range.start, span.range.start);
      range.end = std::max(range.end, span.range.end);
    }
  } else {
    return kEmptySpeakerUpdate;
  }

  if (range.start >= range.end || range.end > source.audio_end() || !valid_speaker_spans(spans, range)) {
    return kInvalidSpeakers;
  }
  if (frames.size() > kMaxSpeakerEntries) return kInvalidSpeakerFrames;
  // Frames must be non-empty, lie inside the range and follow each other without overlap. Touching
  // is allowed: 0-160 then 160-320 passes, while 0-160 then 150-310 is refused.
  for (std::size_t i = 0; i < frames.size(); ++i) {
    const SpeakerFrame& frame = frames[i];
    if (frame.range.start >= frame.range.end || frame.range.start < range.start || frame.range.end > range.end ||
        !std::all_of(frame.probabilities.begin(), frame.probabilities.end(), valid_probability) ||
        (i > 0 && frame.range.start < frames[i - 1].range.end)) {
      return kInvalidSpeakerFrames;
    }
  }

  // History that ends at or before the window start is dropped. With a start of 1000, an entry
  // 800-1000 goes, while 900-1100 is not removed because part of it is still inside.
  const std::uint64_t ws = source.window_start();
  // The new histories are built beside the old ones, so a capacity error in any of them returns
  // with the source unchanged.
  std::vector<SpeakerFrame> probability_history = clip_speaker_frames(source.speaker_probability_history, range, frames);
  std::erase_if(probability_history, [ws](const SpeakerFrame& frame) { return frame.range.end <= ws; });
  if (probability_history.size() > kMaxSpeakerEntries) return kProbabilityHistoryFull;
  std::vector<AudioRange> coverage_history = merge_coverage(source.speaker_coverage_history, range);
  if (coverage_history.size() > kMaxSpeakerEntries) return kCoverageHistoryFull;
  std::vector<SpeakerSpan> speaker_history = clip_speaker_spans(source.speaker_history, range, spans);
  std::erase_if(speaker_history, [ws](const SpeakerSpan& span) { return span.range.end <= ws; });
  if (speaker_history.size() > kMaxSpeakerEntries) return kSpeakerHistoryFull;

  // No error is returned from here on, so the histories and their revision change together.
  source.speaker_probability_history = std::move(probability_history);
  source.speaker_coverage_history = std::move(coverage_history);
  source.speaker_history = std::move(speaker_history);
  source.speaker_revision = revision;

  EngineUpdate update;
  for (auto& [key, caption] : source_captions(captions_, source_id)) {
    if (caption.session != session || !ranges_overlap(caption.range, range)) continue;
    changed_.insert(key);
    caption.speakers = clip_speaker_spans(caption.speakers, range, spans);
    // Removes spans that miss the caption altogether; a span that crosses its edge is not removed
    // by this filter.
    std::erase_if(caption.speakers,
                  [&caption](const SpeakerSpan& span) { return !ranges_overlap(span.range, caption.range); });
    caption.speaker_revision = revision;
    caption.speaker_frames = clip_speaker_frames(caption.speaker_frames, range, frames);
    std::erase_if(caption.speaker_frames, [&caption, ws](const SpeakerFrame& frame) {
      return !ranges_overlap(frame.range, caption.range) || frame.range.end <= ws;
    });
    // Only the shared part counts as covered: a caption at 100-300 and an update for 200-500 add
    // 200-300. The overlap test above is what makes this intersection meaningful.
    caption.speaker_coverage = merge_coverage(
        caption.speaker_coverage,
        {std::max(caption.range.start, range.start), std::min(caption.range.end, range.end)});
    if (caption.phase == CaptionPhase::committed) update.records.push_back(caption);
  }
  return finish_update(std::move(update), true);
}

// The all kind sets every flag, while a single kind leaves the other capability running. A
// repeated request is ignored, as is a single one after all. When both capabilities were turned
// off one by one, a request for all still goes through, because auxiliary_disabled is not set yet.
Result<EngineUpdate> Engine::disable_auxiliary(std::uint32_t source_id, std::uint64_t session, AuxiliaryKind kind) {
  const auto found = sources_.find(source_id);
  if (found == sources_.end()) return kUnknownSourceLifecycle;
  Source& source = found->second;
  const bool already = kind == AuxiliaryKind::all           ? source.auxiliary_disabled
                       : kind == AuxiliaryKind::diarization ? source.diarization_disabled
                                                            : source.language_detection_disabled;
  if (session != source.session || already || source.auxiliary_disabled) return ignore(EngineUpdate{});

  // Worked out before the selection state below is changed, and used at the end. It applies when
  // language detection goes away while an automatic selection has outside_hold set: an accepted
  // language takes the end of the audio, any other status the boundary kept in the selection.
  std::optional<std::uint64_t> boundary;
  if (kind != AuxiliaryKind::diarization && source.selection && !source.manual && source.selection->outside_hold) {
    boundary = source.language_status == LanguageStatus::accepted ? source.audio_end()
                                                                  : source.selection->language_boundary;
  }

  EngineUpdate update;
  if (kind == AuxiliaryKind::all) source.auxiliary_disabled = true;
  if (kind != AuxiliaryKind::diarization) {
    source.language_detection_disabled = true;
    source.automatic = false;
    // Drops the outstanding request and the tracker's pending state, since automatic selection
    // ends here.
    if (source.selection) source.selection->selection_request.reset();
    if (source.language_setup) source.language_setup->tracker().clear_pending();
  }
  if (kind != AuxiliaryKind::language_detection) {
    source.diarization_disabled = true;
    for (auto& [key, caption] : source_captions(captions_, source_id)) {
      if (caption.session != session) continue;
      changed_.insert(key);
      // Only the flag changes; the speakers already stored in the caption stay.
      caption.speaker_disabled = true;
      if (caption.phase == CaptionPhase::committed) update.records.push_back(caption);
    }
  }
  if (boundary) note_speech_boundary(source_id, *boundary);
  return finish_update(std::move(update), true);
}

}  // namespace tavik_core
