#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "audio/audio_range.hpp"
#include "caption/segment.hpp"
#include "caption/value_records.hpp"
#include "engine/error.hpp"

namespace tavik_core {

inline constexpr std::size_t kMaxRecognitionWords = 4096;

inline constexpr EngineError kInvalidRecognitionWords{
    "invalid_alignment", "Recognition words must cover the exact text inside its audio range"};

// Whether the words spell `text` exactly, each with start <= end inside `range`.
bool words_spell_inside(std::string_view text, AudioRange range, const std::vector<TimedText>& words);

// Words must be empty, or at most 4,096 pieces that spell `text` exactly and lie inside `range`.
Result<void> validate_recognition_words(std::string_view text, AudioRange range,
                                        const std::vector<TimedText>& words);

// The words' texts joined.
std::string join_words(const std::vector<TimedText>& words);
// From the earliest word start to the latest word end; {UINT64_MAX, 0} without words.
AudioRange words_extent(const std::vector<TimedText>& words);

// At most 4,096 spans, each non-empty inside `range` with a label of 1 to 128 bytes.
bool valid_speaker_spans(const std::vector<SpeakerSpan>& spans, AudioRange range);

// Replaces [range.start, range.end) in `old` with `added`; sorted by start, end, label.
std::vector<SpeakerSpan> clip_speaker_spans(const std::vector<SpeakerSpan>& old, AudioRange range,
                                            const std::vector<SpeakerSpan>& added);
// The same for frames; sorted by start only.
std::vector<SpeakerFrame> clip_speaker_frames(const std::vector<SpeakerFrame>& old, AudioRange range,
                                              const std::vector<SpeakerFrame>& added);
// Adds `range` to a sorted list of disjoint ranges, merging overlapping and touching ones.
std::vector<AudioRange> merge_coverage(const std::vector<AudioRange>& old, AudioRange range);

// Whether [a.start, a.end) and [b.start, b.end) share a sample.
inline bool ranges_overlap(AudioRange a, AudioRange b) { return a.start < b.end && b.start < a.end; }

// Drops the caption's translation and attempt and starts a new lineage.
void invalidate_translation(Segment& caption);

// Whether the text holds a letter or digit (ASCII, or an alphabetic or numeric code point).
bool has_word_character(std::string_view text);

// Keys, in key order, of the source's captions that are partial or in `extra`.
std::vector<Key> keys_of_open_source_captions(const std::map<Key, Segment>& history, std::uint32_t source,
                                              const std::set<Key>& extra);

// Keys, in history order, of the captions `filter` yields a key for.
template <class Filter>
std::vector<Key> collect_caption_keys(const std::map<Key, Segment>& history, Filter&& filter) {
  std::vector<Key> keys;
  for (const auto& [key, caption] : history) {
    if (std::optional<Key> taken = filter(caption)) keys.push_back(*taken);
  }
  return keys;
}

}  // namespace tavik_core
