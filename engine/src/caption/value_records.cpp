/*
 * Converts the small caption value records to and from JSON. Each reader passes wire::read_record
 * a shape and a callback that picks the member for a field index, so a shape's name order and its
 * callback's index tests must change together. Writers name their keys by hand and do not use the
 * shapes, so a renamed or added field has to be edited in both halves. Records nest: a translation
 * source reads and writes its key through the Key functions here.
 */
#include "caption/value_records.hpp"

#include "wire/json_writer.hpp"
#include "wire/record_reader.hpp"

namespace tavik_core {

using wire::read_field;
using wire::RecordShape;
using wire::UnknownMembers;

namespace {
// A name's position is the index its reader tests: source 0, epoch 1, segment 2.
constexpr std::string_view kKeyFields[] = {"source", "epoch", "segment"};
constexpr RecordShape kKeyShape{kKeyFields, 3, UnknownMembers::skip, 3, wire::first_fields(3)};
constexpr std::string_view kTimedTextFields[] = {"text", "range"};
constexpr RecordShape kTimedTextShape{kTimedTextFields, 2, UnknownMembers::skip, 2, wire::first_fields(2)};
constexpr std::string_view kSpeakerSpanFields[] = {"speaker", "range"};
constexpr RecordShape kSpeakerSpanShape{kSpeakerSpanFields, 2, UnknownMembers::skip, 2, wire::first_fields(2)};
constexpr std::string_view kSpeakerFrameFields[] = {"range", "probabilities"};
constexpr RecordShape kSpeakerFrameShape{kSpeakerFrameFields, 2, UnknownMembers::skip, 2, wire::first_fields(2)};
constexpr std::string_view kRunFields[] = {"text", "source_range"};
// Marks only field 0, text, where the other shapes mark all their fields, because source_range is
// the one optional member among these records.
constexpr RecordShape kRunShape{kRunFields, 2, UnknownMembers::skip, 2, wire::field_bits({0})};
constexpr std::string_view kSourceFields[] = {"key", "start", "end", "revision"};
constexpr RecordShape kSourceShape{kSourceFields, 4, UnknownMembers::skip, 4, wire::first_fields(4)};
}  // namespace

bool read_field(JsonReader& r, Key& out) {
  return wire::read_record(r, kKeyShape, [&](std::uint32_t i) {
    // epoch and segment are both 64-bit, so the inner conditional yields one reference for a
    // single call; source is 32-bit and needs its own.
    return i == 0 ? read_field(r, out.source) : read_field(r, i == 1 ? out.epoch : out.segment);
  });
}

bool read_field(JsonReader& r, TimedText& out) {
  return wire::read_record(r, kTimedTextShape,
                           [&](std::uint32_t i) { return i == 0 ? read_field(r, out.text) : read_field(r, out.range); });
}

bool read_field(JsonReader& r, SpeakerSpan& out) {
  return wire::read_record(r, kSpeakerSpanShape, [&](std::uint32_t i) {
    return i == 0 ? read_field(r, out.speaker) : read_field(r, out.range);
  });
}

bool read_field(JsonReader& r, SpeakerFrame& out) {
  return wire::read_record(r, kSpeakerFrameShape, [&](std::uint32_t i) {
    // Here range is field 0, while in the text and span records it is field 1.
    return i == 0 ? read_field(r, out.range) : read_field(r, out.probabilities);
  });
}

bool read_field(JsonReader& r, TranslationRun& out) {
  return wire::read_record(r, kRunShape, [&](std::uint32_t i) {
    return i == 0 ? read_field(r, out.text) : read_field(r, out.source_range);
  });
}

bool read_field(JsonReader& r, TranslationSource& out) {
  return wire::read_record(r, kSourceShape, [&](std::uint32_t i) {
    switch (i) {
      case 0: return read_field(r, out.key);
      case 1: return read_field(r, out.start);
      case 2: return read_field(r, out.end);
      // Takes index 3, revision; a fifth field would also land here unless given its own case.
      default: return read_field(r, out.revision);
    }
  });
}

void write_key(JsonWriter& w, const Key& key) {
  w.begin_object();
  w.key("epoch");
  w.unsigned_integer(key.epoch);
  w.key("segment");
  w.unsigned_integer(key.segment);
  w.key("source");
  w.unsigned_integer(key.source);
  w.end_object();
}

void write_timed_text(JsonWriter& w, const TimedText& text) {
  w.begin_object();
  w.key("range");
  write_audio_range(w, text.range);
  w.key("text");
  w.string(text.text);
  w.end_object();
}

void write_speaker_span(JsonWriter& w, const SpeakerSpan& span) {
  w.begin_object();
  w.key("range");
  write_audio_range(w, span.range);
  w.key("speaker");
  w.string(span.speaker);
  w.end_object();
}

void write_speaker_frame(JsonWriter& w, const SpeakerFrame& frame) {
  w.begin_object();
  w.key("probabilities");
  w.begin_array();
  // Each single-precision probability is written as its exact double value.
  for (float p : frame.probabilities) w.number(static_cast<double>(p));
  w.end_array();
  w.key("range");
  write_audio_range(w, frame.range);
  w.end_object();
}

void write_translation_run(JsonWriter& w, const TranslationRun& run) {
  w.begin_object();
  w.key("source_range");
  // The key is written either way, so a run without a source range still has both members, with
  // null for the range.
  if (run.source_range) {
    write_audio_range(w, *run.source_range);
  } else {
    w.null();
  }
  w.key("text");
  w.string(run.text);
  w.end_object();
}

void write_translation_source(JsonWriter& w, const TranslationSource& source) {
  w.begin_object();
  // start and end are written apart because the keys go out in ascending order.
  w.key("end");
  w.unsigned_integer(source.end);
  w.key("key");
  write_key(w, source.key);
  w.key("revision");
  w.unsigned_integer(source.revision);
  w.key("start");
  w.unsigned_integer(source.start);
  w.end_object();
}

}  // namespace tavik_core
