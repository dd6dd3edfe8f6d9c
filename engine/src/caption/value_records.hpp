#pragma once

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "audio/audio_range.hpp"

namespace tavik_core {

class JsonWriter;
class JsonReader;

// The identity of one caption. Ordered by source, then epoch, then segment.
struct Key {
  std::uint32_t source = 0;
  std::uint64_t epoch = 0;
  std::uint64_t segment = 0;

  // Spelled out and always inlined: in the large (unity) sources the compiler kept them as
  // calls in every comparison of the keyed maps, sets, sorts and merges.
  [[gnu::always_inline]] friend constexpr std::strong_ordering operator<=>(const Key& a, const Key& b) {
    if (a.source != b.source) return a.source <=> b.source;
    if (a.epoch != b.epoch) return a.epoch <=> b.epoch;
    return a.segment <=> b.segment;
  }
  [[gnu::always_inline]] friend constexpr bool operator<(const Key& a, const Key& b) {
    if (a.source != b.source) return a.source < b.source;
    if (a.epoch != b.epoch) return a.epoch < b.epoch;
    return a.segment < b.segment;
  }
  [[gnu::always_inline]] friend constexpr bool operator==(const Key& a, const Key& b) {
    return a.source == b.source && a.epoch == b.epoch && a.segment == b.segment;
  }
};

// For hash tables keyed by caption.
struct KeyHash {
  std::size_t operator()(const Key& key) const noexcept {
    std::uint64_t h = key.segment * 0x9e3779b97f4a7c15ULL;
    h ^= (key.epoch + (std::uint64_t{key.source} << 48)) * 0xc2b2ae3d27d4eb4fULL;
    return static_cast<std::size_t>(h ^ (h >> 29));
  }
};

// A word or other piece of recognised text with the audio it covers.
struct TimedText {
  std::string text;
  AudioRange range;

  friend bool operator==(const TimedText&, const TimedText&) = default;
};

// A speaker label over a range of audio.
struct SpeakerSpan {
  std::string speaker;
  AudioRange range;

  friend bool operator==(const SpeakerSpan&, const SpeakerSpan&) = default;
};

// Per-slot speaker probabilities over a range of audio.
struct SpeakerFrame {
  AudioRange range;
  std::array<float, 4> probabilities{};

  friend bool operator==(const SpeakerFrame&, const SpeakerFrame&) = default;
};

// A piece of translated text with the source audio it renders.
struct TranslationRun {
  std::string text;
  std::optional<AudioRange> source_range;

  friend bool operator==(const TranslationRun&, const TranslationRun&) = default;
};

// A part of a caption's text covered by a unit translation: byte offsets into the
// caption's text at `revision`.
struct TranslationSource {
  Key key;
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  std::uint64_t revision = 0;

  friend bool operator==(const TranslationSource&, const TranslationSource&) = default;
};

// Readers (object or array form; undefined members skipped).
bool read_field(JsonReader& reader, Key& out);
bool read_field(JsonReader& reader, TimedText& out);
bool read_field(JsonReader& reader, SpeakerSpan& out);
bool read_field(JsonReader& reader, SpeakerFrame& out);
bool read_field(JsonReader& reader, TranslationRun& out);
bool read_field(JsonReader& reader, TranslationSource& out);

// Writers (objects with keys in ascending order).
void write_key(JsonWriter& writer, const Key& key);
void write_timed_text(JsonWriter& writer, const TimedText& text);
void write_speaker_span(JsonWriter& writer, const SpeakerSpan& span);
void write_speaker_frame(JsonWriter& writer, const SpeakerFrame& frame);
void write_translation_run(JsonWriter& writer, const TranslationRun& run);
void write_translation_source(JsonWriter& writer, const TranslationSource& source);

}  // namespace tavik_core
