/*
 * Converts caption segments, with their translations and translation attempts, between JSON and
 * the in-memory types. The read_field overloads collect a record's slots by a RecordShape and fill
 * the members in turn, failing at the first bad field. The write functions mirror them, with keys
 * in alphabetical order, and leave out some empty or absent values that the readers accept as
 * missing. append_caption_json joins a size estimate to write_segment to append one segment to a
 * string.
 */
#include "caption/segment.hpp"

#include "wire/json_writer.hpp"
#include "wire/record_reader.hpp"

namespace tavik_core {

using wire::RecordShape;
using wire::UnknownMembers;

namespace {

// read_word casts a word's position here straight to the enum, so the order must match the
// enumerators' values: "final" is at 1 and becomes the phase with value 1. A new state or phase
// needs an entry here as well as a case in the matching name function.
constexpr std::string_view kPhases[] = {"partial", "final", "committed"};
constexpr std::string_view kStates[] = {"pending", "complete", "failed"};

constexpr std::string_view kTranslationFields[] = {
    "managed", "provisional", "coverage", "target", "text", "source_revision",
    "request_id", "complete", "error", "source_range", "runs"};
// An array needs at least nine elements, so it may end after error and leave out source_range and
// runs. The defaulted fields at the front can be missing only from the object form.
constexpr RecordShape kTranslationShape{kTranslationFields, 11, UnknownMembers::skip, 9};
constexpr std::string_view kAttemptFields[] = {"request_id", "source_revision", "target", "state", "error"};
constexpr RecordShape kAttemptShape{kAttemptFields, 5, UnknownMembers::skip, 5};
constexpr std::string_view kSegmentFields[] = {
    "key", "session", "ordinal", "asr_sequence", "range", "locale", "text",
    "presentation_order", "text_revision", "alignment_revision", "speaker_revision", "phase",
    "words", "speakers", "speaker_frames", "speaker_coverage", "speaker_disabled", "translation",
    "translation_attempt"};
// Only translation_attempt, the last name, may be left off an array; the other optional fields
// must keep their places.
constexpr RecordShape kSegmentShape{kSegmentFields, 19, UnknownMembers::skip, 18};

// N comes from the array itself, so the lookup covers exactly the listed names. A missing slot or
// a word not in the list returns false and leaves out untouched.
template <class E, std::size_t N>
bool read_word(JsonValue record, std::uint32_t slot, const std::string_view (&names)[N], E& out) {
  if (slot == wire::kMissing) return false;
  std::size_t index = 0;
  if (!wire::read_enum(JsonValue{record.doc, slot}, names, N, index, wire::WordPayload::null_only)) {
    return false;
  }
  out = static_cast<E>(index);
  return true;
}

}  // namespace

bool read_field(JsonValue v, Translation& out) {
  std::uint32_t s[11];
  // Resets a reused object first, so that a field missing from this record cannot keep a value
  // from an earlier one.
  out = Translation{};
  return wire::gather_fields(v, kTranslationShape, s) && wire::read_defaulted(v, s[0], out.managed) &&
         wire::read_defaulted(v, s[1], out.provisional) && wire::read_defaulted(v, s[2], out.coverage) &&
         wire::read_required(v, s[3], out.target) && wire::read_required(v, s[4], out.text) &&
         wire::read_required(v, s[5], out.source_revision) &&
         wire::read_required(v, s[6], out.request_id) && wire::read_required(v, s[7], out.complete) &&
         wire::read_optional(v, s[8], out.error) && wire::read_optional(v, s[9], out.source_range) &&
         wire::read_defaulted(v, s[10], out.runs);
}

// Has no defaulted fields, so unlike the other two readers it does not reset out first. error is
// the only field that may be without a value.
bool read_field(JsonValue v, TranslationAttempt& out) {
  std::uint32_t s[5];
  return wire::gather_fields(v, kAttemptShape, s) && wire::read_required(v, s[0], out.request_id) &&
         wire::read_required(v, s[1], out.source_revision) && wire::read_required(v, s[2], out.target) &&
         read_word(v, s[3], kStates, out.state) && wire::read_optional(v, s[4], out.error);
}

// The indices into s are positions in kSegmentFields, so the two must change together. When this
// returns false, out may hold the fields read before the failure.
bool read_field(JsonValue v, Segment& out) {
  std::uint32_t s[19];
  out = Segment{};
  return wire::gather_fields(v, kSegmentShape, s) && wire::read_required(v, s[0], out.key) &&
         wire::read_required(v, s[1], out.session) && wire::read_required(v, s[2], out.ordinal) &&
         wire::read_required(v, s[3], out.asr_sequence) && wire::read_required(v, s[4], out.range) &&
         wire::read_required(v, s[5], out.locale) && wire::read_required(v, s[6], out.text) &&
         wire::read_optional(v, s[7], out.presentation_order) &&
         wire::read_required(v, s[8], out.text_revision) &&
         wire::read_required(v, s[9], out.alignment_revision) &&
         wire::read_required(v, s[10], out.speaker_revision) && read_word(v, s[11], kPhases, out.phase) &&
         wire::read_required(v, s[12], out.words) && wire::read_required(v, s[13], out.speakers) &&
         wire::read_defaulted(v, s[14], out.speaker_frames) &&
         wire::read_defaulted(v, s[15], out.speaker_coverage) &&
         wire::read_defaulted(v, s[16], out.speaker_disabled) &&
         wire::read_optional(v, s[17], out.translation) &&
         wire::read_optional(v, s[18], out.translation_attempt);
}

std::string_view caption_phase_name(CaptionPhase phase) {
  switch (phase) {
    case CaptionPhase::partial: return "partial";
    case CaptionPhase::final: return "final";
    case CaptionPhase::committed: return "committed";
  }
  // Reached only for a value outside the enumerators. With no default label above, a compiler can
  // still warn when a new enumerator has no case.
  return "partial";
}

std::string_view translation_attempt_state_name(TranslationAttemptState state) {
  switch (state) {
    case TranslationAttemptState::pending: return "pending";
    case TranslationAttemptState::complete: return "complete";
    case TranslationAttemptState::failed: return "failed";
  }
  return "pending";
}

// The keys are written in alphabetical order, so a new field belongs at its sorted place. Empty
// coverage and runs and an unset source_range are left out, while error is written even when
// unset, as null.
void write_translation(JsonWriter& w, const Translation& t) {
  w.begin_object();
  w.key("complete");
  w.boolean(t.complete);
  if (!t.coverage.empty()) {
    w.key("coverage");
    write_array(w, t.coverage, write_translation_source);
  }
  w.key("error");
  w.string_or_null(t.error);
  w.key("managed");
  w.boolean(t.managed);
  w.key("provisional");
  w.boolean(t.provisional);
  w.key("request_id");
  w.unsigned_integer(t.request_id);
  if (!t.runs.empty()) {
    w.key("runs");
    write_array(w, t.runs, write_translation_run);
  }
  if (t.source_range) {
    w.key("source_range");
    write_audio_range(w, *t.source_range);
  }
  w.key("source_revision");
  w.unsigned_integer(t.source_revision);
  w.key("target");
  w.string(t.target);
  w.key("text");
  w.string(t.text);
  w.end_object();
}

void write_translation_attempt(JsonWriter& w, const TranslationAttempt& a) {
  w.begin_object();
  w.key("error");
  w.string_or_null(a.error);
  w.key("request_id");
  w.unsigned_integer(a.request_id);
  w.key("source_revision");
  w.unsigned_integer(a.source_revision);
  w.key("state");
  w.string(translation_attempt_state_name(a.state));
  w.key("target");
  w.string(a.target);
  w.end_object();
}

// Absent values are treated in two ways: translation is written as null, while presentation_order
// and translation_attempt are left out altogether. speaker_coverage and speaker_frames are dropped
// when empty, but speakers and words are required by the reader and so are written even as empty
// arrays.
void write_segment(JsonWriter& w, const Segment& s) {
  w.begin_object();
  w.key("alignment_revision");
  w.unsigned_integer(s.alignment_revision);
  w.key("asr_sequence");
  w.unsigned_integer(s.asr_sequence);
  w.key("key");
  write_key(w, s.key);
  w.key("locale");
  w.string(s.locale);
  w.key("ordinal");
  w.unsigned_integer(s.ordinal);
  w.key("phase");
  w.string(caption_phase_name(s.phase));
  if (s.presentation_order) {
    w.key("presentation_order");
    w.unsigned_integer(*s.presentation_order);
  }
  w.key("range");
  write_audio_range(w, s.range);
  w.key("session");
  w.unsigned_integer(s.session);
  if (!s.speaker_coverage.empty()) {
    w.key("speaker_coverage");
    write_array(w, s.speaker_coverage, write_audio_range);
  }
  w.key("speaker_disabled");
  w.boolean(s.speaker_disabled);
  if (!s.speaker_frames.empty()) {
    w.key("speaker_frames");
    write_array(w, s.speaker_frames, write_speaker_frame);
  }
  w.key("speaker_revision");
  w.unsigned_integer(s.speaker_revision);
  w.key("speakers");
  write_array(w, s.speakers, write_speaker_span);
  w.key("text");
  w.string(s.text);
  w.key("text_revision");
  w.unsigned_integer(s.text_revision);
  w.key("translation");
  if (s.translation) {
    write_translation(w, *s.translation);
  } else {
    w.null();
  }
  if (s.translation_attempt) {
    w.key("translation_attempt");
    write_translation_attempt(w, *s.translation_attempt);
  }
  w.key("words");
  write_array(w, s.words, write_timed_text);
  w.end_object();
}

// Adds a fixed amount for the record and for each element to the lengths of the texts inside. A
// segment with a 5-byte locale, 40 bytes of text and two 5-byte words comes to 480 + 45 + 2 × 61 =
// 647. Text is counted before JSON escaping, which can make it longer, so treat the result as an
// estimate and not as an upper limit.
std::size_t estimated_caption_json_size(const Segment& s) {
  std::size_t size = 480 + s.locale.size() + s.text.size() + s.speaker_frames.size() * 140 +
                     s.speaker_coverage.size() * 48;
  for (const auto& word : s.words) size += 56 + word.text.size();
  for (const auto& span : s.speakers) size += 62 + span.speaker.size();
  if (s.translation) {
    const Translation& t = *s.translation;
    size += 260 + t.target.size() + t.text.size() + t.coverage.size() * 120 + (t.error ? t.error->size() : 0);
    for (const auto& run : t.runs) size += 64 + run.text.size();
  }
  if (s.translation_attempt) {
    const TranslationAttempt& a = *s.translation_attempt;
    size += 120 + a.target.size() + (a.error ? a.error->size() : 0);
  }
  return size;
}

// The size is worked out before any writing starts. The lambda holds segment by reference, so it
// is valid only during this call.
bool append_caption_json(std::string& out, const Segment& segment) {
  return append_json(out, estimated_caption_json_size(segment),
                     [&](JsonWriter& w) { write_segment(w, segment); });
}

}  // namespace tavik_core
