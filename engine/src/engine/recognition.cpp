/*
 * Turns speech recognition results into stored captions and moves those captions through the
 * partial, final and committed phases. A result enters through apply_recognition, which checks it
 * against the source's epoch, last sequence and audio timeline, then hands it to the running
 * replay or to insert_recognition. The latter clips the text, makes room for a new caption, writes
 * it and commits whatever has settled, all in one update. Keys of altered captions gather in
 * changed_, which finish_update uses to decide whether a new version is published.
 */
#include <algorithm>
#include <utility>

#include "caption/selections.hpp"
#include "caption/word_checks.hpp"
#include "engine/engine.hpp"

namespace tavik_core {

namespace {

constexpr EngineError kReversedRange{"invalid_range", "Audio range is reversed"};
constexpr EngineError kInvalidAsrTime{"invalid_asr_time", "ASR result is outside the input timeline"};
constexpr EngineError kCommittedHistory{"committed_history", "ASR cannot insert into committed history"};
constexpr EngineError kCaptionCapacity{"caption_capacity",
                                       "Caption history is full of uncommitted or untranslated work"};

CaptionPhase phase_of(bool is_final) { return is_final ? CaptionPhase::final : CaptionPhase::partial; }

bool same_words(const std::vector<TimedText>& a, const std::vector<TimedText>& b) { return a == b; }

template <class Item>
std::vector<Item> overlapping(const std::vector<Item>& items, AudioRange range) {
  std::vector<Item> result;
  for (const Item& item : items) {
    if (ranges_overlap(item.range, range)) result.push_back(item);
  }
  return result;
}

}  // namespace

Result<EngineUpdate> Engine::apply_recognition(const Key& key, std::uint64_t sequence, AudioRange range,
                                               const std::string& text, bool is_final,
                                               const std::vector<TimedText>& words, bool provider) {
  if (auto valid = check_text(text); !valid) return valid.error();
  // An empty range, where start equals end, passes; only a reversed one is refused.
  if (range.end < range.start) return kReversedRange;
  const auto found = sources_.find(key.source);
  if (found == sources_.end()) return kUnknownSource;
  Source& source = found->second;
  // Sequences must rise strictly: after 7, another 7 or a late 6 is ignored. This comes before the
  // timeline check, so a stale result is dropped quietly instead of being reported as an invalid
  // time.
  if (key.epoch != source.epoch || sequence <= source.last_sequence || !source.accepts_results()) {
    return ignore(EngineUpdate{});
  }
  if (range.start < source.origin || range.end > source.audio_end()) return kInvalidAsrTime;
  if (auto valid = validate_recognition_words(text, range, words); !valid) return valid.error();

  // The sequence is used up although no caption is touched, so the same result sent again after
  // the hold is ignored as well.
  if (source.selection && !source.manual && source.selection->outside_hold) {
    source.last_sequence = sequence;
    return ignore(EngineUpdate{});
  }
  if (source.replay && key.epoch == source.replay->epoch) {
    return accept_replay_candidate(key, sequence, range.start, range.end, text, is_final, words);
  }
  return insert_recognition(key, sequence, range.start, range.end, text, is_final, words, provider);
}

// A result refused with kCommittedHistory or kCaptionCapacity leaves last_sequence as it was, so
// the same sequence can be offered again. Ignored and removing results do advance it.
Result<EngineUpdate> Engine::insert_recognition(const Key& key, std::uint64_t sequence, std::uint64_t start,
                                                std::uint64_t end, const std::string& text, bool is_final,
                                                const std::vector<TimedText>& words, bool provider) {
  const auto found = sources_.find(key.source);
  if (found == sources_.end()) return kUnknownSource;
  Source& source = found->second;

  const auto existing = captions_.find(key);
  if (existing != captions_.end()) {
    const CaptionPhase phase = existing->second.phase;
    // Committed text is fixed, and a final caption does not go back to partial unless it is
    // withheld. This must stay ahead of the empty-text test below, or an empty result could remove
    // a committed caption.
    if (phase == CaptionPhase::committed ||
        (phase == CaptionPhase::final && !is_final && !withheld_.contains(key))) {
      source.last_sequence = sequence;
      return ignore(EngineUpdate{});
    }
  }
  if (text.empty()) return remove_caption(key, sequence);

  std::optional<ClippedText> clipped = clip_words_to_range(start, end, text, words, source.recognition_floor);
  if (!clipped) return remove_caption(key, sequence);

  if (existing == captions_.end()) {
    // Applies to new captions only, and to the clipped start. With committed_through at 48000, a
    // start of 47000 is refused and 48000 is accepted; provider results skip the test.
    if (!provider && clipped->start < source.committed_through) return kCommittedHistory;
    // This may erase another caption, which is why upsert_caption_text looks the key up afresh.
    if (!make_room_for(key)) return kCaptionCapacity;
  }

  source.last_sequence = sequence;
  EngineUpdate update;
  const bool changed = upsert_caption_text(key, sequence, clipped->start, clipped->end, clipped->text, is_final,
                                           clipped->words, update);
  commit_settled_captions(key.source, false, update);
  const bool force = changed || !update.records.empty();
  return finish_update(std::move(update), force);
}

// Returns false when the result only repeats what the caption holds, true when the caption was
// created or rewritten. The source must exist, since the lookup throws otherwise.
bool Engine::upsert_caption_text(const Key& key, std::uint64_t sequence, std::uint64_t start, std::uint64_t end,
                                 const std::string& text, bool is_final, const std::vector<TimedText>& words,
                                 EngineUpdate& update) {
  const Source& source = sources_.at(key.source);
  const bool language_pending =
      source.language_status == LanguageStatus::pending || source.language_status == LanguageStatus::rejected;
  const AudioRange range{start, end};

  auto existing = captions_.find(key);
  if (existing != captions_.end() && !withheld_.contains(key)) {
    Segment& caption = existing->second;
    // A result without words still counts as a repeat; the words stored earlier are kept.
    bool unchanged = caption.text == text && caption.range == range && caption.phase == phase_of(is_final) &&
                     (words.empty() || same_words(caption.words, words));
    if (unchanged && source.backend_kind == Backend::soniox) {
      unchanged = caption.locale == source.locale && caption.speakers == source.speaker_history;
    }
    if (unchanged) {
      caption.asr_sequence = sequence;
      caption.language_pending = language_pending;
      // No key enters changed_ here, so this repeat alone makes no new version. The cached records
      // still hold the old asr_sequence and have to be dropped by hand.
      renew_records(key);
      return false;
    }
  }

  std::vector<SpeakerSpan> speakers = overlapping(source.speaker_history, range);
  std::vector<SpeakerFrame> frames = overlapping(source.speaker_probability_history, range);
  std::vector<AudioRange> coverage;
  for (const AudioRange& item : source.speaker_coverage_history) {
    if (ranges_overlap(item, range)) coverage.push_back(item);
  }
  const bool was_withheld = withheld_.erase(key) > 0;
  // The list of shown captions leaves withheld ones out, so releasing a key changes that list even
  // though the caption stays in the map.
  if (was_withheld) captions_moved();

  changed_.insert(key);
  if (existing == captions_.end()) {
    Segment created;
    created.key = key;
    created.session = source.session;
    // Set once at creation and kept by later results; eviction takes the lowest ordinal first.
    created.ordinal = next_id();
    created.presentation_order = created.ordinal;
    created.asr_sequence = sequence;
    created.range = range;
    created.locale = source.locale;
    created.speaker_disabled = source.auxiliary_disabled || source.diarization_disabled;
    existing = captions_.emplace(key, std::move(created)).first;
    caption_index_.added(existing->second);
    captions_moved();
  }
  Segment& caption = existing->second;
  caption.asr_sequence = sequence;
  caption.language_pending = language_pending;

  bool locale_changed = false;
  if (caption.locale != source.locale) {
    caption.locale = source.locale;
    invalidate_translation(caption);
    locale_changed = true;
  }
  const bool text_changed = caption.text != text;
  if (text_changed || locale_changed) {
    // Text that merely grows keeps its translation: "good mor" to "good morning" does, "good
    // evening" does not. A new caption starts empty, so its first text passes as growth.
    if (!text.starts_with(caption.text)) invalidate_translation(caption);
    ++caption.text_revision;
    caption.text = text;
    caption.words.clear();
  }
  // Word times belong to the old range, so they go when it moves, even if the text is the same.
  // New words, if the result has them, are stored below.
  if (caption.range != range) caption.words.clear();
  caption.range = range;
  caption.phase = phase_of(is_final);
  if (!words.empty()) {
    caption.words = words;
    caption.alignment_revision = sequence;
  }
  caption.speakers = std::move(speakers);
  caption.speaker_frames = std::move(frames);
  caption.speaker_coverage = std::move(coverage);
  caption.speaker_revision = source.speaker_revision;

  // A change of range or speakers alone asks for no new preview. A final caption with last_request
  // still 0 is scheduled even when its text did not change.
  if (config_.previews && has_word_character(caption.text) &&
      (was_withheld || locale_changed || text_changed || (is_final && caption.last_request == 0))) {
    schedule_caption_translation(key, false, update);
  }
  return true;
}

// Uses up the sequence even when there is no such caption; the update is then marked ignored and
// forces no new version.
EngineUpdate Engine::remove_caption(const Key& key, std::uint64_t sequence) {
  EngineUpdate update;
  if (const auto source = sources_.find(key.source); source != sources_.end()) {
    source->second.last_sequence = sequence;
  }
  cancel_translation_of(key, update);
  const bool removed = erase_caption(key);
  update.ignored = !removed;
  return finish_update(std::move(update), removed);
}

// With through at 32000, a partial caption ending at 32000 becomes final and one ending at 32100
// stays partial. The source must exist.
void Engine::finalize_through(std::uint32_t source_id, std::uint64_t epoch, std::uint64_t through,
                              EngineUpdate& update) {
  Source& source = sources_.at(source_id);
  source.finalized_through = std::max(source.finalized_through, through);
  for (const Key& key : epoch_captions(caption_index_.uncommitted(), source_id, epoch)) {
    Segment& caption = captions_.at(key);
    if (caption.session == source.session && caption.phase == CaptionPhase::partial && caption.range.end <= through) {
      caption.phase = CaptionPhase::final;
      changed_.insert(key);
    }
  }
  if (source.replay) complete_replay(source_id, through, update);
}

void Engine::commit_settled_captions(std::uint32_t source_id, bool force, EngineUpdate& update) {
  const auto found = sources_.find(source_id);
  if (found == sources_.end()) return;
  Source& source = found->second;

  CommitScope scope;
  scope.source = source_id;
  scope.session = source.session;
  scope.hold_after = commit_hold_after(source);
  if (source.replay) {
    scope.replay_epoch = source.replay->epoch;
    // Holds the replay by reference, so the scope must not be used after source.replay is reset or
    // replaced.
    scope.is_replay_candidate = [&replay = *source.replay](const Key& key) { return replay.candidates.contains(key); };
  }
  // Without language setup, or with a manual choice, captions need not wait out the configured
  // delay.
  scope.delay = (!source.language_setup || source.manual) ? 0 : config_.commit_delay_samples;
  scope.audio_end = source.audio_end();

  std::vector<Key> settled;
  for (const Key& key : source_captions(caption_index_.uncommitted(), source_id)) {
    if (commit_candidate_filter(captions_.at(key), scope, withheld_, force)) settled.push_back(key);
  }
  // Keys are gathered first because committing updates the index that the loop above reads.
  for (const Key& key : settled) {
    Segment& caption = captions_.at(key);
    changed_.insert(key);
    caption.phase = CaptionPhase::committed;
    caption_index_.committed(caption);
    source.committed_through = std::max(source.committed_through, caption.range.end);
    refresh_translation_on_commit(key, update);
    // Read again after the translation refresh, so the record carries whatever the refresh changed
    // in the caption.
    update.records.push_back(captions_.at(key));
  }
}

// The key is still read after the erase, so it must not be a reference into the caption being
// erased. The index is told first, while the caption still exists.
bool Engine::erase_caption(const Key& key) {
  drop_queued_translation(key);
  const auto found = captions_.find(key);
  if (found == captions_.end()) return false;
  caption_index_.removed(found->second);
  captions_.erase(found);
  captions_moved();
  changed_.insert(key);
  return true;
}

// Evicts at most one caption: with max_segments at 200, a new key fits freely at 199 held and
// costs one at 200. False means no committed caption is free of translation work.
bool Engine::make_room_for(const Key& key) {
  if (captions_.contains(key) || captions_.size() < config_.max_segments) return true;
  const std::optional<Key> evicted = oldest_evictable_caption();
  if (!evicted) return false;
  // Listed as changed like any removal: planning must see the caption go.
  return erase_caption(*evicted);
}

std::optional<Key> Engine::oldest_evictable_caption() const {
  // One pass over the work, not one per caption: at a full history this runs on every new caption.
  const std::vector<Key> busy = keys_with_translation_work(translation_, config_.incremental_translation);
  const Segment* oldest = nullptr;
  for (const auto& [key, caption] : captions_) {
    // The binary search relies on busy being in ascending key order.
    if (caption.phase != CaptionPhase::committed || std::binary_search(busy.begin(), busy.end(), key)) continue;
    if (!oldest || caption.ordinal < oldest->ordinal) oldest = &caption;
  }
  if (!oldest) return std::nullopt;
  return oldest->key;
}

}  // namespace tavik_core
