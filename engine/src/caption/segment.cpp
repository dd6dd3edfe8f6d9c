/*
 * Converts captions, their translations and their translation attempts between structs and JSON.
 * Each record reader gives wire::read_record a shape and a callback that stores the member for a
 * given index, so the name tables and the switch statements must keep the same order. The writers
 * emit members in ascending name order and leave out some that are empty or unset.
 * append_caption_json joins the size estimate to write_segment to produce one caption's text.
 */
#include "caption/segment.hpp"

#include "wire/json_writer.hpp"
#include "wire/record_reader.hpp"

namespace tavik_core {

using wire::read_field;
using wire::RecordShape;
using wire::UnknownMembers;

namespace {

// These words must stay the same as those in caption_phase_name, or a written phase would not read
// back. kStates is tied to translation_attempt_state_name in the same way.
constexpr std::string_view kPhases[] = {"partial", "final", "committed"};
constexpr std::string_view kStates[] = {"pending", "complete", "failed"};

constexpr std::string_view kTranslationFields[] = {
    "managed",    "provisional", "coverage", "target", "text", "source_revision",
    "request_id", "complete",    "error",    "source_range", "runs"};
// The bits stand for positions in the table above: target, text, source_revision, request_id and
// complete. Inserting a name before them shifts these numbers as well as the case labels in the
// reader.
constexpr RecordShape kTranslationShape{kTranslationFields, 11, UnknownMembers::skip, 9,
                                        wire::field_bits({3, 4, 5, 6, 7})};
constexpr std::string_view kAttemptFields[] = {"request_id", "source_revision", "target", "state", "error"};
// Marks the first four fields and leaves out error, which is optional in the struct.
constexpr RecordShape kAttemptShape{kAttemptFields, 5, UnknownMembers::skip, 5, wire::field_bits({0, 1, 2, 3})};
constexpr std::string_view kSegmentFields[] = {
    "key",          "session",        "ordinal",          "asr_sequence",       "range",
    "locale",       "text",           "presentation_order", "text_revision",    "alignment_revision",
    "speaker_revision", "phase",      "words",            "speakers",           "speaker_frames",
    "speaker_coverage", "speaker_disabled", "translation", "translation_attempt"};
// The bits skip 7, presentation_order, and everything from 14, speaker_frames, onward. The members
// that write_segment may omit are all among those skipped.
constexpr RecordShape kSegmentShape{kSegmentFields, 19, UnknownMembers::skip, 18,
                                    wire::field_bits({0, 1, 2, 3, 4, 5, 6, 8, 9, 10, 11, 12, 13})};

}  // namespace

// A phase or state word is a name string or an object whose one member, named by it, is null.
bool read_field(JsonReader& r, CaptionPhase& out) {
  return wire::read_enum_value(r, kPhases, out, wire::WordPayload::null_only);
}

bool read_field(JsonReader& r, TranslationAttemptState& out) {
  return wire::read_enum_value(r, kStates, out, wire::WordPayload::null_only);
}

bool read_field(JsonReader& r, Translation& out) {
  // Starts from defaults, so a member absent from the JSON does not keep a value from an earlier
  // use of the same object.
  out = Translation{};
  return wire::read_record(r, kTranslationShape, [&](std::uint32_t i) {
    // Case numbers are positions in kTranslationFields: target is the fourth name, hence case 3.
    // The default takes the last position, 10, for runs.
    switch (i) {
      case 0: return read_field(r, out.managed);
      case 1: return read_field(r, out.provisional);
      case 2: return read_field(r, out.coverage);
      case 3: return read_field(r, out.target);
      case 4: return read_field(r, out.text);
      case 5: return read_field(r, out.source_revision);
      case 6: return read_field(r, out.request_id);
      case 7: return read_field(r, out.complete);
      case 8: return read_field(r, out.error);
      case 9: return read_field(r, out.source_range);
      default: return read_field(r, out.runs);
    }
  });
}

bool read_field(JsonReader& r, TranslationAttempt& out) {
  return wire::read_record(r, kAttemptShape, [&](std::uint32_t i) {
    switch (i) {
      case 0: return read_field(r, out.request_id);
      case 1: return read_field(r, out.source_revision);
      case 2: return read_field(r, out.target);
      case 3: return read_field(r, out.state);
      default: return read_field(r, out.error);
    }
  });
}

bool read_field(JsonReader& r, Segment& out) {
  // Clears the caption first, because write_segment leaves out empty lists and unset options;
  // without this, old entries would survive a read into a reused object.
  out = Segment{};
  return wire::read_record(r, kSegmentShape, [&](std::uint32_t i) {
    // Follows kSegmentFields, not the alphabetical order of the writer. A new field needs a name,
    // a count and a case here; the default covers position 18, translation_attempt.
    switch (i) {
      case 0: return read_field(r, out.key);
      case 1: return read_field(r, out.session);
      case 2: return read_field(r, out.ordinal);
      case 3: return read_field(r, out.asr_sequence);
      case 4: return read_field(r, out.range);
      case 5: return read_field(r, out.locale);
      case 6: return read_field(r, out.text);
      case 7: return read_field(r, out.presentation_order);
      case 8: return read_field(r, out.text_revision);
      case 9: return read_field(r, out.alignment_revision);
      case 10: return read_field(r, out.speaker_revision);
      case 11: return read_field(r, out.phase);
      case 12: return read_field(r, out.words);
      case 13: return read_field(r, out.speakers);
      case 14: return read_field(r, out.speaker_frames);
      case 15: return read_field(r, out.speaker_coverage);
      case 16: return read_field(r, out.speaker_disabled);
      case 17: return read_field(r, out.translation);
      default: return read_field(r, out.translation_attempt);
    }
  });
}

std::string_view caption_phase_name(CaptionPhase phase) {
  switch (phase) {
    case CaptionPhase::partial: return "partial";
    case CaptionPhase::final: return "final";
    case CaptionPhase::committed: return "committed";
  }
  // Reached by a value that has no case above. The switch has no default label, so compilers can
  // warn when an enumerator is added without a name.
  return "partial";
}

std::string_view translation_attempt_state_name(TranslationAttemptState state) {
  switch (state) {
    case TranslationAttemptState::pending: return "pending";
    case TranslationAttemptState::complete: return "complete";
    case TranslationAttemptState::failed: return "failed";
  }
  // As with phases, a value without a case still yields a word that the reader knows.
  return "pending";
}

// Coverage, runs and source_range appear only when they hold something, while error is written
// even when unset, as null. The reader resets its output first, so an omitted member comes back as
// its default.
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

// Keep new members in their alphabetical place; the underscore sorts before letters, so
// speaker_revision precedes speakers.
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
  // Left out when unset, not written as null.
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
  // Written even when empty, like words at the end, unlike speaker_coverage and speaker_frames;
  // both are among the fields marked in kSegmentShape.
  w.key("speakers");
  write_array(w, s.speakers, write_speaker_span);
  w.key("text");
  w.string(s.text);
  w.key("text_revision");
  w.unsigned_integer(s.text_revision);
  // A caption without a translation still gets this member, as null, whereas a missing attempt
  // drops its member altogether.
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

// Estimates the length from fixed allowances for names, numbers and punctuation plus the raw text
// sizes. It is no upper bound, since escaping can lengthen a text. A caption with locale "en-US",
// 20 bytes of text in two words of 10 bytes, and neither speakers nor translation gives 480 + 5 +
// 20 + 2 * 56 + 20 = 637.
std::size_t estimated_caption_json_size(const Segment& s) {
  std::size_t size = 480 + s.locale.size() + s.text.size() + s.speaker_frames.size() * 140 +
                     s.speaker_coverage.size() * 48;
  // Word texts count in addition to the caption text, because the JSON carries both.
  for (const auto& word : s.words) size += 56 + word.text.size();
  for (const auto& span : s.speakers) size += 62 + span.speaker.size();
  if (s.translation) {
    const Translation& t = *s.translation;
    // Coverage entries are charged a flat 120 each, while the runs below also add their own text.
    size += 260 + t.target.size() + t.text.size() + t.coverage.size() * 120 + (t.error ? t.error->size() : 0);
    for (const auto& run : t.runs) size += 64 + run.text.size();
  }
  if (s.translation_attempt) {
    const TranslationAttempt& a = *s.translation_attempt;
    size += 120 + a.target.size() + (a.error ? a.error->size() : 0);
  }
  return size;
}

// Returns the result of append_json, which receives the estimate along with the callback that
// writes the caption.
bool append_caption_json(std::string& out, const Segment& segment) {
  return append_json(out, estimated_caption_json_size(segment),
                     [&](JsonWriter& w) { write_segment(w, segment); });
}

}  // namespace tavik_core
