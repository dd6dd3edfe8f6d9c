/*
 * Converts the small caption values between JSON and their structs. Each reader has gather_fields
 * fill one slot per name in its table, then reads the slots in turn and stops at the first
 * failure, so a false result can leave the output partly filled. The writers emit object members
 * in alphabetical order, which differs from the order of the name tables.
 */
#include "caption/value_records.hpp"

#include "wire/json_writer.hpp"
#include "wire/record_reader.hpp"

namespace tavik_core {

using wire::RecordShape;
using wire::UnknownMembers;

namespace {
constexpr std::string_view kKeyFields[] = {"source", "epoch", "segment"};
// The slot numbers in the reader follow the order of the name table, so moving a name without
// changing its index would put values in the wrong members. The first 3 is the number of names,
// the last the smallest length of the array form.
constexpr RecordShape kKeyShape{kKeyFields, 3, UnknownMembers::skip, 3};
constexpr std::string_view kTimedTextFields[] = {"text", "range"};
constexpr RecordShape kTimedTextShape{kTimedTextFields, 2, UnknownMembers::skip, 2};
constexpr std::string_view kSpeakerSpanFields[] = {"speaker", "range"};
constexpr RecordShape kSpeakerSpanShape{kSpeakerSpanFields, 2, UnknownMembers::skip, 2};
constexpr std::string_view kSpeakerFrameFields[] = {"range", "probabilities"};
constexpr RecordShape kSpeakerFrameShape{kSpeakerFrameFields, 2, UnknownMembers::skip, 2};
constexpr std::string_view kRunFields[] = {"text", "source_range"};
// The array form needs both elements, although the reader takes source_range as optional.
constexpr RecordShape kRunShape{kRunFields, 2, UnknownMembers::skip, 2};
constexpr std::string_view kSourceFields[] = {"key", "start", "end", "revision"};
constexpr RecordShape kSourceShape{kSourceFields, 4, UnknownMembers::skip, 4};
}  // namespace

bool read_field(JsonValue value, Key& out) {
  std::uint32_t s[3];
  return wire::gather_fields(value, kKeyShape, s) && wire::read_required(value, s[0], out.source) &&
         wire::read_required(value, s[1], out.epoch) && wire::read_required(value, s[2], out.segment);
}

bool read_field(JsonValue value, TimedText& out) {
  std::uint32_t s[2];
  return wire::gather_fields(value, kTimedTextShape, s) && wire::read_required(value, s[0], out.text) &&
         wire::read_required(value, s[1], out.range);
}

bool read_field(JsonValue value, SpeakerSpan& out) {
  std::uint32_t s[2];
  return wire::gather_fields(value, kSpeakerSpanShape, s) &&
         wire::read_required(value, s[0], out.speaker) && wire::read_required(value, s[1], out.range);
}

bool read_field(JsonValue value, SpeakerFrame& out) {
  std::uint32_t s[2];
  if (!wire::gather_fields(value, kSpeakerFrameShape, s)) return false;
  // This slot is used directly to build a JsonValue below, so a missing member has to be caught
  // first.
  if (!wire::read_required(value, s[0], out.range) || s[1] == wire::kMissing) return false;
  const JsonValue list{value.doc, s[1]};
  // The list is walked by hand, so type and depth are tested here. The length must match exactly:
  // a longer list would write past out.probabilities, and a shorter one would leave old values at
  // its end.
  if (list.type() != JsonType::array || !wire::within_depth(list) ||
      list.size() != out.probabilities.size()) {
    return false;
  }
  for (std::uint32_t i = 0; i < list.size(); ++i) {
    // A bad element ends the read with the earlier probabilities already overwritten, so callers
    // must drop the value on false.
    if (!wire::read_field(list.at(i), out.probabilities[i])) return false;
  }
  return true;
}

bool read_field(JsonValue value, TranslationRun& out) {
  std::uint32_t s[2];
  return wire::gather_fields(value, kRunShape, s) && wire::read_required(value, s[0], out.text) &&
         wire::read_optional(value, s[1], out.source_range);
}

// The key is itself a record and goes through the Key reader above. Nothing here compares start
// with end.
bool read_field(JsonValue value, TranslationSource& out) {
  std::uint32_t s[4];
  return wire::gather_fields(value, kSourceShape, s) && wire::read_required(value, s[0], out.key) &&
         wire::read_required(value, s[1], out.start) && wire::read_required(value, s[2], out.end) &&
         wire::read_required(value, s[3], out.revision);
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
  // An unset range is written as null rather than left out, so the object has the same two members
  // for every run.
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
