#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "audio/audio_range.hpp"
#include "caption/value_records.hpp"

namespace tavik_core {

class JsonWriter;
class JsonReader;

enum class CaptionPhase : std::uint8_t { partial = 0, final = 1, committed = 2 };

std::string_view caption_phase_name(CaptionPhase phase);

// The translated text shown with a caption.
struct Translation {
  bool managed = false;
  bool provisional = false;
  std::vector<TranslationSource> coverage;
  std::string target;
  std::string text;
  std::uint64_t source_revision = 0;
  std::uint64_t request_id = 0;
  bool complete = false;
  std::optional<std::string> error;
  std::optional<AudioRange> source_range;
  std::vector<TranslationRun> runs;

  friend bool operator==(const Translation&, const Translation&) = default;
};

enum class TranslationAttemptState : std::uint8_t { pending = 0, complete = 1, failed = 2 };

std::string_view translation_attempt_state_name(TranslationAttemptState state);

// A caption's latest translation request and its outcome.
struct TranslationAttempt {
  std::uint64_t request_id = 0;
  std::uint64_t source_revision = 0;
  std::string target;
  TranslationAttemptState state = TranslationAttemptState::pending;
  std::optional<std::string> error;

  friend bool operator==(const TranslationAttempt&, const TranslationAttempt&) = default;
};

// One caption.
struct Segment {
  Key key;
  std::uint64_t session = 0;
  std::uint64_t ordinal = 0;
  std::uint64_t asr_sequence = 0;
  AudioRange range;
  std::string locale;
  std::string text;
  std::optional<std::uint64_t> presentation_order;
  std::uint64_t text_revision = 0;
  std::uint64_t alignment_revision = 0;
  std::uint64_t speaker_revision = 0;
  CaptionPhase phase = CaptionPhase::partial;
  std::vector<TimedText> words;
  std::vector<SpeakerSpan> speakers;
  std::vector<SpeakerFrame> speaker_frames;
  std::vector<AudioRange> speaker_coverage;
  bool speaker_disabled = false;
  std::optional<Translation> translation;
  std::optional<TranslationAttempt> translation_attempt;

  // Engine-internal; never written.
  std::uint64_t lineage = 0;
  std::uint64_t last_request = 0;
  bool language_pending = false;

  friend bool operator==(const Segment&, const Segment&) = default;
};

// Readers (object or array form; undefined members skipped; a phase or state word also as
// an object whose one member, named by the word, is null).
bool read_field(JsonReader& reader, CaptionPhase& out);
bool read_field(JsonReader& reader, TranslationAttemptState& out);
bool read_field(JsonReader& reader, Translation& out);
bool read_field(JsonReader& reader, TranslationAttempt& out);
bool read_field(JsonReader& reader, Segment& out);

// Writes one caption object.
void write_segment(JsonWriter& writer, const Segment& segment);
void write_translation(JsonWriter& writer, const Translation& translation);
void write_translation_attempt(JsonWriter& writer, const TranslationAttempt& attempt);

// A close upper estimate of the caption's written size, for reserving output buffers.
std::size_t estimated_caption_json_size(const Segment& segment);

// Appends one caption object to `out`; false (with `out` unchanged) when it cannot be
// written (a text that is not valid UTF-8).
bool append_caption_json(std::string& out, const Segment& segment);

}  // namespace tavik_core
