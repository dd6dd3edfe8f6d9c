/*
 * Parses one JSON command into a Command. A command is either an object with a "type" member or an
 * array whose first element is the tag. read_command_value finds the tag first, turns it into an
 * index through kTypeNames, and uses that index in kReaders to emplace the matching variant and
 * run its read_body overload. Each overload names its fields and says which may be missing, and
 * BodyReader applies that to either form. Names, readers and Command::Variant are tied together by
 * position, so their orders must agree.
 */
#include "engine_commands/command.hpp"

#include <array>
#include <utility>

#include "wire/record_reader.hpp"

namespace tavik_core {

using wire::read_field;

namespace {

// Position is the link to Command::Variant: "ready" at 1 makes the reader build alternative 1,
// Command::Ready. Names swapped or inserted at the wrong place still compile but select the wrong
// record.
constexpr std::array<std::string_view, kCommandTypeCount> kTypeNames = {
    "start",
    "ready",
    "stop",
    "retired",
    "switch",
    "resume_automatic",
    "enable_language_selection",
    "speech_segment",
    "utterance_consumed",
    "asr_finalized",
    "formal_language",
    "language_selected",
    "auxiliary_disabled",
    "auxiliary_capability_disabled",
    "language_verification",
    "failure",
    "provider_recognition",
    "asr",
    "recognition",
    "replay_timeout",
    "alignment",
    "speakers",
    "speaker_evidence",
    "lid",
    "target",
    "translation_boundary",
    "next_translation",
    "next_final_translation",
    "translation",
    "retry_translation",
};

// Reads one command body straight into its record: the members of the command object
// other than "type", or the elements of the command array after its tag. Undefined members
// are rejected.
class BodyReader {
 public:
  // The reader must already stand at the body: just inside the opening brace for an object, just
  // past the tag for an array.
  BodyReader(JsonReader& reader, bool array_form) : r_(reader), array_form_(array_form) {}

  // Reads the body's fields into `fields`, in declaration order.
  template <std::size_t N, class... T>
  bool read(const std::string_view (&names)[N], std::uint32_t min_array, std::uint32_t required, T&... fields) {
    // Only the counts are checked. The names and the fields must also be passed in the same order,
    // since two swapped fields of one type would compile and trade values.
    static_assert(N == sizeof...(T));
    // min_array is how many elements the array form needs after the tag, while required is a bit
    // mask of the fields the object form must have. They are separate because an array can drop
    // fields only from its end, an object from anywhere.
    const wire::RecordShape shape{names, static_cast<std::uint32_t>(N), wire::UnknownMembers::reject, min_array,
                                  required};
    // Reads the value of field i into the i-th argument. A field that is never reached keeps the
    // default it got when the record was built.
    const auto read_member = [&](std::uint32_t i) {
      std::uint32_t k = 0;
      // The fold counts k up through the fields and stops at the match: for i = 2 it passes 0 and
      // 1, then reads the third. The comma with true ends the search even if that read fails, so
      // the outcome travels in ok instead.
      bool ok = false;
      ((k++ == i ? (ok = read_field(r_, fields), true) : false) || ...);
      return ok;
    };
    // The tag has already been taken from the array, so the next element is not the first. In an
    // object the tag is met again after the rewind, and naming "type" here keeps it from being
    // rejected as undefined.
    return array_form_ ? wire::read_array_fields(r_, shape, read_member, /*first=*/false)
                       : wire::read_object_fields(r_, shape, read_member, "type");
  }

 private:
  JsonReader& r_;
  bool array_form_;
};

// The candidates may be left out in both forms, so ["start", 1, "en", "x"] is enough and leaves
// the list empty.
bool read_body(BodyReader& r, Command::Start& c) {
  static constexpr std::string_view f[] = {"source", "locale", "backend", "candidates"};
  return r.read(f, 3, wire::first_fields(3), c.source, c.locale, c.backend, c.candidates);
}
bool read_body(BodyReader& r, Command::Ready& c) {
  static constexpr std::string_view f[] = {"source", "epoch"};
  return r.read(f, 2, wire::first_fields(2), c.source, c.epoch);
}
// Without drain the record keeps its default, false.
bool read_body(BodyReader& r, Command::Stop& c) {
  static constexpr std::string_view f[] = {"source", "drain"};
  return r.read(f, 1, wire::first_fields(1), c.source, c.drain);
}
bool read_body(BodyReader& r, Command::Retired& c) {
  static constexpr std::string_view f[] = {"source", "epoch"};
  return r.read(f, 2, wire::first_fields(2), c.source, c.epoch);
}
// Only source and locale are needed. In the array form, giving manual means giving backend and
// replay_from before it as well.
bool read_body(BodyReader& r, Command::Switch& c) {
  static constexpr std::string_view f[] = {"source", "locale", "backend", "replay_from", "manual"};
  return r.read(f, 2, wire::first_fields(2), c.source, c.locale, c.backend, c.replay_from, c.manual);
}
bool read_body(BodyReader& r, Command::ResumeAutomatic& c) {
  static constexpr std::string_view f[] = {"source"};
  return r.read(f, 1, wire::first_fields(1), c.source);
}
bool read_body(BodyReader& r, Command::EnableLanguageSelection& c) {
  static constexpr std::string_view f[] = {"source", "session"};
  return r.read(f, 2, wire::first_fields(2), c.source, c.session);
}
// Bits 3 and 4 are missing from the mask, so an object may omit start and end. The array form
// still needs all six elements, because through comes after them.
bool read_body(BodyReader& r, Command::SpeechSegment& c) {
  static constexpr std::string_view f[] = {"source", "session", "sequence", "start", "end", "through"};
  return r.read(f, 6, wire::field_bits({0, 1, 2, 5}), c.source, c.session, c.sequence, c.start, c.end, c.through);
}
bool read_body(BodyReader& r, Command::UtteranceConsumed& c) {
  static constexpr std::string_view f[] = {"source", "session", "epoch", "request_id", "through"};
  return r.read(f, 5, wire::first_fields(5), c.source, c.session, c.epoch, c.request_id, c.through);
}
bool read_body(BodyReader& r, Command::AsrFinalized& c) {
  static constexpr std::string_view f[] = {"source", "epoch", "sequence", "through"};
  return r.read(f, 4, wire::first_fields(4), c.source, c.epoch, c.sequence, c.through);
}
// An object may omit language and confidence, but an array must hold all four elements.
bool read_body(BodyReader& r, Command::FormalLanguage& c) {
  static constexpr std::string_view f[] = {"key", "sequence", "language", "confidence"};
  return r.read(f, 4, wire::first_fields(2), c.key, c.sequence, c.language, c.confidence);
}
bool read_body(BodyReader& r, Command::LanguageSelected& c) {
  static constexpr std::string_view f[] = {"source", "session", "epoch", "request_id", "outcome", "locale"};
  return r.read(f, 5, wire::first_fields(5), c.source, c.session, c.epoch, c.request_id, c.outcome, c.locale);
}
bool read_body(BodyReader& r, Command::AuxiliaryDisabled& c) {
  static constexpr std::string_view f[] = {"source", "session"};
  return r.read(f, 2, wire::first_fields(2), c.source, c.session);
}
bool read_body(BodyReader& r, Command::AuxiliaryCapabilityDisabled& c) {
  static constexpr std::string_view f[] = {"source", "session", "capability"};
  return r.read(f, 3, wire::first_fields(3), c.source, c.session, c.capability);
}
bool read_body(BodyReader& r, Command::LanguageVerification& c) {
  static constexpr std::string_view f[] = {"decision"};
  return r.read(f, 1, wire::first_fields(1), c.decision);
}
bool read_body(BodyReader& r, Command::Failure& c) {
  static constexpr std::string_view f[] = {"source", "epoch", "message"};
  return r.read(f, 3, wire::first_fields(3), c.source, c.epoch, c.message);
}
bool read_body(BodyReader& r, Command::ProviderRecognition& c) {
  static constexpr std::string_view f[] = {"key", "sequence", "range", "text", "is_final", "words", "locale", "speakers"};
  return r.read(f, 8, wire::first_fields(8), c.key, c.sequence, c.range, c.text, c.is_final, c.words, c.locale, c.speakers);
}
bool read_body(BodyReader& r, Command::Asr& c) {
  static constexpr std::string_view f[] = {"key", "sequence", "range", "text", "is_final"};
  return r.read(f, 5, wire::first_fields(5), c.key, c.sequence, c.range, c.text, c.is_final);
}
// Shares its first five fields with Asr; words may be omitted here, while ProviderRecognition
// insists on them.
bool read_body(BodyReader& r, Command::Recognition& c) {
  static constexpr std::string_view f[] = {"key", "sequence", "range", "text", "is_final", "words"};
  return r.read(f, 5, wire::first_fields(5), c.key, c.sequence, c.range, c.text, c.is_final, c.words);
}
bool read_body(BodyReader& r, Command::ReplayTimeout& c) {
  static constexpr std::string_view f[] = {"source", "epoch"};
  return r.read(f, 2, wire::first_fields(2), c.source, c.epoch);
}
bool read_body(BodyReader& r, Command::Alignment& c) {
  static constexpr std::string_view f[] = {"key", "source_sequence", "revision", "words"};
  return r.read(f, 4, wire::first_fields(4), c.key, c.source_sequence, c.revision, c.words);
}
// Bit 3, the range, is optional in an object. An array needs it in place, since spans follows it.
bool read_body(BodyReader& r, Command::Speakers& c) {
  static constexpr std::string_view f[] = {"source", "session", "revision", "range", "spans"};
  return r.read(f, 5, wire::field_bits({0, 1, 2, 4}), c.source, c.session, c.revision, c.range, c.spans);
}
bool read_body(BodyReader& r, Command::SpeakerEvidence& c) {
  static constexpr std::string_view f[] = {"source", "session", "revision", "range", "spans", "frames"};
  return r.read(f, 6, wire::first_fields(6), c.source, c.session, c.revision, c.range, c.spans, c.frames);
}
bool read_body(BodyReader& r, Command::Lid& c) {
  static constexpr std::string_view f[] = {"source", "epoch", "evidence"};
  return r.read(f, 3, wire::first_fields(3), c.source, c.epoch, c.evidence);
}
// The mask is 0, so an object holding nothing but its type is accepted and leaves locale unset.
// The array form needs one element after the tag.
bool read_body(BodyReader& r, Command::Target& c) {
  static constexpr std::string_view f[] = {"locale"};
  return r.read(f, 1, 0, c.locale);
}
bool read_body(BodyReader& r, Command::TranslationBoundary& c) {
  static constexpr std::string_view f[] = {"key", "sequence", "confirmed_bytes", "utterance_end"};
  return r.read(f, 4, wire::first_fields(4), c.key, c.sequence, c.confirmed_bytes, c.utterance_end);
}
// Neither of these two touches the reader. read_command_value has already consumed the rest of the
// command before it calls them.
bool read_body(BodyReader&, Command::NextTranslation&) { return true; }
bool read_body(BodyReader&, Command::NextFinalTranslation&) { return true; }
// The error and runs may be left out, even when complete is true; nothing here checks one field
// against another.
bool read_body(BodyReader& r, Command::Translation& c) {
  static constexpr std::string_view f[] = {"request_id", "sequence", "text", "complete", "error", "runs"};
  return r.read(f, 4, wire::first_fields(4), c.request_id, c.sequence, c.text, c.complete, c.error, c.runs);
}
bool read_body(BodyReader& r, Command::RetryTranslation& c) {
  static constexpr std::string_view f[] = {"key"};
  return r.read(f, 1, wire::first_fields(1), c.key);
}

using AlternativeReader = bool (*)(BodyReader&, Command&);

// Gives all variants one function signature so that they fit in a table. The emplace replaces
// whatever the command held with a fresh record of type I, and that type then picks the read_body
// overload.
template <std::size_t I>
bool read_alternative(BodyReader& reader, Command& command) {
  return read_body(reader, command.value.emplace<I>());
}

template <std::size_t... I>
constexpr std::array<AlternativeReader, sizeof...(I)> make_readers(std::index_sequence<I...>) {
  return {&read_alternative<I>...};
}

// Built at compile time from the variant count, so a new alternative without a read_body overload
// does not compile.
constexpr auto kReaders = make_readers(std::make_index_sequence<kCommandTypeCount>{});

// These positions are compared with indexes found through kTypeNames. The assertions below tie
// them to the variant, so inserting an alternative ahead of them stops the build until they are
// updated.
constexpr std::size_t kNextTranslation = 26;
constexpr std::size_t kNextFinalTranslation = 27;
static_assert(std::is_same_v<std::variant_alternative_t<kNextTranslation, Command::Variant>,
                             Command::NextTranslation>);
static_assert(std::is_same_v<std::variant_alternative_t<kNextFinalTranslation, Command::Variant>,
                             Command::NextFinalTranslation>);

// Commands without fields, which read_command_value finishes itself instead of leaving the rest to
// BodyReader.
bool is_unit_command(std::size_t index) { return index == kNextTranslation || index == kNextFinalTranslation; }

// The tag is a name string only (never the one-member object form of other names).
bool read_tag(JsonReader& r, std::size_t& index) {
  return r.peek() == JsonToken::string && wire::read_enum(r, kTypeNames.data(), kTypeNames.size(), index);
}

// Reads members of the command object up to and including its "type", checking and passing
// over the others; false when there is none.
bool find_tag(JsonReader& r, bool& first, std::size_t& index) {
  std::string_view key;
  for (;;) {
    // Running out of members means there is no tag, and that fails just as a syntax error does.
    const JsonReader::Step step = r.next_member(first, key);
    if (step != JsonReader::Step::item) return false;
    if (key == "type") return read_tag(r, index);
    if (!r.skip_value()) return false;
  }
}

// Returns false on any failure, possibly with a half-filled command, so the caller must use it
// only on success. In {"source":1,"type":"ready","epoch":7} the search passes over source and
// finds index 1, then the rewind lets both fields be read from the start.
bool read_command_value(JsonReader& r, Command& command) {
  std::size_t index = 0;
  const JsonToken shape = r.peek();
  if (shape == JsonToken::object) {
    if (!r.begin_object()) return false;
    // The body is read once the tag is known; the tag is usually first, so going back to
    // the body costs nothing then.
    const JsonReader::Mark body = r.mark();
    // Shared with find_tag, so the loop for unit commands carries on after the tag with the right
    // idea of whether a member came before.
    bool first = true;
    if (!find_tag(r, first, index)) return false;
    if (is_unit_command(index)) {
      // Unit commands ignore other members, which must still be well-formed; "type" once.
      std::string_view key;
      for (;;) {
        const JsonReader::Step step = r.next_member(first, key);
        if (step == JsonReader::Step::end) break;
        // The key is tested before its value is skipped, so a second "type" fails whatever value
        // it has.
        if (step == JsonReader::Step::error || key == "type" || !r.skip_value()) return false;
      }
      BodyReader none(r, false);
      return kReaders[index](none, command);
    }
    // Members ahead of the tag were only skipped, so the body is read again from just after the
    // brace.
    r.rewind(body);
    BodyReader reader(r, false);
    return kReaders[index](reader, command);
  }
  if (shape == JsonToken::array) {
    bool first = true;
    // The array form has no search: the tag must be the first element, as in ["ready", 1, 7], and
    // an empty array fails here.
    if (!r.begin_array() || r.next_element(first) != JsonReader::Step::item || !read_tag(r, index)) return false;
    if (is_unit_command(index)) {
      // Their array form is the tag alone.
      if (r.next_element(first) != JsonReader::Step::end) return false;
      BodyReader none(r, true);
      return kReaders[index](none, command);
    }
    BodyReader reader(r, true);
    return kReaders[index](reader, command);
  }
  return false;
}

}  // namespace

// An index past the end gives an empty view, not an error. That also covers variant_npos, the
// index of a variant left without a value.
std::string_view command_type_name(std::size_t index) {
  return index < kTypeNames.size() ? kTypeNames[index] : std::string_view{};
}

std::string_view Command::type_name() const { return command_type_name(value.index()); }

Result<Command> read_command(std::string_view json) {
  // Filled in place by the callback and returned only if the whole read succeeds, so callers never
  // see a partly read command.
  Command command;
  const bool read = wire::read_document(json, NestingLimit::every_value,
                                        [&](JsonReader& r) { return read_command_value(r, command); });
  if (!read) return kInvalidCommandJson;
  return command;
}

}  // namespace tavik_core
