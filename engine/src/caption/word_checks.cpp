/*
 * Checks recognised words and speaker labels against a text and an audio range, and rebuilds timed
 * lists when part of their range is replaced. Ranges are cut as half-open, so pieces that only
 * touch do not overlap. Apart from invalidate_translation, which changes the caption it is given,
 * the functions leave their inputs alone and return their results.
 */
#include "caption/word_checks.hpp"

#include <algorithm>
#include <limits>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "caption/selections.hpp"

namespace tavik_core {

Result<void> validate_recognition_words(std::string_view text, AudioRange range,
                                        const std::vector<TimedText>& words) {
  if (words.size() > kMaxRecognitionWords) return kInvalidRecognitionWords;
  // An empty list passes here for text of any length, while words_spell_inside alone would accept
  // it only for empty text.
  if (!words.empty() && !words_spell_inside(text, range, words)) return kInvalidRecognitionWords;
  return ok_result();
}

bool words_spell_inside(std::string_view text, AudioRange range, const std::vector<TimedText>& words) {
  std::size_t offset = 0;
  for (const TimedText& word : words) {
    // offset never passes text.size(), because each accepted word fits in what is left, so the
    // subtraction cannot wrap. For "hello world" the words "hello" and " world" move it from 0 to
    // 5 to 11.
    if (word.text.size() > text.size() - offset || text.compare(offset, word.text.size(), word.text) != 0) {
      return false;
    }
    offset += word.text.size();
    // Each word is checked against the range but not against its neighbours, so words may overlap
    // in time; start equal to end is allowed.
    if (range.start > word.range.start || word.range.start > word.range.end || word.range.end > range.end) {
      return false;
    }
  }
  return offset == text.size();
}

std::string join_words(const std::vector<TimedText>& words) {
  std::string out;
  for (const TimedText& word : words) out += word.text;
  return out;
}

AudioRange words_extent(const std::vector<TimedText>& words) {
  // Reversed limits let the first word set both ends; without words start stays above end, so a
  // caller has to rule out that case before using the extent.
  AudioRange extent{std::numeric_limits<std::uint64_t>::max(), 0};
  for (const TimedText& word : words) {
    extent.start = std::min(extent.start, word.range.start);
    extent.end = std::max(extent.end, word.range.end);
  }
  return extent;
}

bool valid_speaker_spans(const std::vector<SpeakerSpan>& spans, AudioRange range) {
  constexpr std::size_t kMaxSpans = 4096;
  constexpr std::size_t kMaxLabelBytes = 128;
  return spans.size() <= kMaxSpans && std::all_of(spans.begin(), spans.end(), [range](const SpeakerSpan& span) {
           return !span.speaker.empty() && span.speaker.size() <= kMaxLabelBytes && span.range.start >= range.start &&
                  span.range.start < span.range.end && span.range.end <= range.end;
         });
}

namespace {

template <class Item>
std::vector<Item> replace_inside(const std::vector<Item>& old, AudioRange range, const std::vector<Item>& added) {
  std::vector<Item> result;
  result.reserve(old.size() + added.size() + 1);
  for (const Item& item : old) {
    if (item.range.end <= range.start || item.range.start >= range.end) {
      result.push_back(item);
      continue;
    }
    // An item may keep a piece on both sides: [0, 100) cut by [40, 60) leaves [0, 40) and [60,
    // 100), each with the item's other data.
    if (item.range.start < range.start) {
      Item before = item;
      before.range.end = range.start;
      result.push_back(std::move(before));
    }
    if (item.range.end > range.end) {
      Item after = item;
      after.range.start = range.end;
      result.push_back(std::move(after));
    }
  }
  // The added items go in unclipped and after the old pieces, so the result is not in order until
  // the callers sort it.
  result.insert(result.end(), added.begin(), added.end());
  return result;
}

}  // namespace

std::vector<SpeakerSpan> clip_speaker_spans(const std::vector<SpeakerSpan>& old, AudioRange range,
                                            const std::vector<SpeakerSpan>& added) {
  std::vector<SpeakerSpan> spans = replace_inside(old, range, added);
  std::stable_sort(spans.begin(), spans.end(), [](const SpeakerSpan& a, const SpeakerSpan& b) {
    if (a.range.start != b.range.start) return a.range.start < b.range.start;
    if (a.range.end != b.range.end) return a.range.end < b.range.end;
    return a.speaker < b.speaker;
  });
  return spans;
}

std::vector<SpeakerFrame> clip_speaker_frames(const std::vector<SpeakerFrame>& old, AudioRange range,
                                              const std::vector<SpeakerFrame>& added) {
  std::vector<SpeakerFrame> frames = replace_inside(old, range, added);
  std::stable_sort(frames.begin(), frames.end(), [](const SpeakerFrame& a, const SpeakerFrame& b) {
    return a.range.start < b.range.start;
  });
  return frames;
}

std::vector<AudioRange> merge_coverage(const std::vector<AudioRange>& old, AudioRange range) {
  std::vector<AudioRange> all = old;
  all.push_back(range);
  std::stable_sort(all.begin(), all.end(), [](AudioRange a, AudioRange b) { return a.start < b.start; });
  std::vector<AudioRange> merged;
  merged.reserve(all.size());
  for (const AudioRange& item : all) {
    // With items sorted by start, the next one can only meet the last merged range. [0, 10) and
    // [10, 20) become [0, 20); the max keeps [0, 50) whole when [10, 20) follows.
    if (!merged.empty() && item.start <= merged.back().end) {
      merged.back().end = std::max(merged.back().end, item.end);
    } else {
      merged.push_back(item);
    }
  }
  return merged;
}

void invalidate_translation(Segment& caption) {
  ++caption.lineage;
  caption.translation.reset();
  caption.translation_attempt.reset();
  caption.last_request = 0;
}

bool has_word_character(std::string_view text) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int32_t>(text.size());
  std::int32_t i = 0;
  while (i < length) {
    UChar32 c = 0;
    U8_NEXT(bytes, i, length, c);
    // U8_NEXT has already moved i on, and a negative c marks ill-formed bytes, which are skipped.
    if (c < 0) continue;
    if (c < 0x80) {
      if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
      continue;
    }
    // U+00AA is the first alphabetic code point above ASCII and U+00B2 the first numeric one, so
    // the two bounds only save lookups.
    if (c >= 0xAA && u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) return true;
    if (c >= 0xB2) {
      const auto type = u_charType(c);
      if (type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER) return true;
    }
  }
  return false;
}

std::vector<Key> keys_of_open_source_captions(const std::map<Key, Segment>& history, std::uint32_t source,
                                              const std::set<Key>& extra) {
  std::vector<Key> keys;
  for (auto& [key, caption] : source_captions(history, source)) {
    // A key in extra that history lacks is not returned, since only history is walked.
    if (caption.phase == CaptionPhase::partial || extra.contains(key)) keys.push_back(key);
  }
  return keys;
}

}  // namespace tavik_core
