/*
 * Turns the JSON text of one command into the matching alternative of the Command variant.
 * read_command parses the text, read_command_value finds the type tag and looks up its position in
 * kTypeNames, and that position picks an entry of kReaders, which creates the alternative and
 * fills it through its read_body overload. A command is either an object with a "type" member or
 * an array that starts with the tag. The name table and the variant must keep the same order,
 * because one index serves both, also when a command is turned back into its name.
 */
#include "engine_commands/command.hpp"

#include <array>
#include <utility>

#include "wire/json_document.hpp"
#include "wire/record_reader.hpp"

namespace tavik_core {

namespace {

// Entry i names alternative i of Command::Variant, so a new command goes at the same position in
// both. A list that is too short still compiles and leaves empty names at its end.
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

// Reads one command body: the object's members other than "type", or the array's
// elements after the tag. Undefined members are rejected.
class BodyReader {
 public:
  // The offset is 0 for an object and 1 for an array, where it skips the tag.
  BodyReader(JsonValue value, std::uint32_t array_offset) : value_(value), offset_(array_offset) {}

  template <std::size_t N>
  bool gather(const std::string_view (&names)[N], std::uint32_t min_array) {
    // The slots live in a fixed array of kMaxFields, so a command with more fields stops the build
    // here until that constant is raised. ProviderRecognition already uses all eight.
    static_assert(N <= kMaxFields);
    const wire::RecordShape shape{names, static_cast<std::uint32_t>(N), wire::UnknownMembers::reject, min_array};
    // The tag shares the object with the fields, so its name is passed along to keep it from being
    // rejected as an unknown member.
    return wire::gather_fields(value_, shape, slots_, offset_, "type");
  }
  template <class T>
  bool req(std::size_t i, T& out) {
    // The slots have no values until gather has succeeded. Each read_body that uses them puts
    // gather first in its && chain for that reason.
    return wire::read_required(value_, slots_[i], out);
  }
  template <class T>
  bool opt(std::size_t i, std::optional<T>& out) {
    return wire::read_optional(value_, slots_[i], out);
  }
  template <class T>
  bool def(std::size_t i, T& out) {
    return wire::read_defaulted(value_, slots_[i], out);
  }

 private:
  static constexpr std::size_t kMaxFields = 8;
  JsonValue value_;
  std::uint32_t offset_;
  std::uint32_t slots_[kMaxFields];
};

// In this and the following overloads the index given to req, opt or def is the position of the
// name in f. The second argument of gather is the smallest array length, here 3, so an array may
// end before candidates.
bool read_body(BodyReader& r, Command::Start& c) {
  static constexpr std::string_view f[] = {"source", "locale", "backend", "candidates"};
  return r.gather(f, 3) && r.req(0, c.source) && r.req(1, c.locale) && r.req(2, c.backend) &&
         r.def(3, c.candidates);
}
bool read_body(BodyReader& r, Command::Ready& c) {
  static constexpr std::string_view f[] = {"source", "epoch"};
  return r.gather(f, 2) && r.req(0, c.source) && r.req(1, c.epoch);
}
bool read_body(BodyReader& r, Command::Stop& c) {
  static constexpr std::string_view f[] = {"source", "drain"};
  return r.gather(f, 1) && r.req(0, c.source) && r.def(1, c.drain);
}
bool read_body(BodyReader& r, Command::Retired& c) {
  static constexpr std::string_view f[] = {"source", "epoch"};
  return r.gather(f, 2) && r.req(0, c.source) && r.req(1, c.epoch);
}
// Only source and locale are demanded. An array can drop fields from its end alone, so one that
// gives manual also has to fill the places of backend and replay_from.
bool read_body(BodyReader& r, Command::Switch& c) {
  static constexpr std::string_view f[] = {"source", "locale", "backend", "replay_from", "manual"};
  return r.gather(f, 2) && r.req(0, c.source) && r.req(1, c.locale) && r.opt(2, c.backend) &&
         r.opt(3, c.replay_from) && r.def(4, c.manual);
}
bool read_body(BodyReader& r, Command::ResumeAutomatic& c) {
  static constexpr std::string_view f[] = {"source"};
  return r.gather(f, 1) && r.req(0, c.source);
}
bool read_body(BodyReader& r, Command::EnableLanguageSelection& c) {
  static constexpr std::string_view f[] = {"source", "session"};
  return r.gather(f, 2) && r.req(0, c.source) && r.req(1, c.session);
}
// start and end are optional, but through comes after them and is required. An array must
// therefore have an element in all six places, while an object names its members and does not
// depend on position.
bool read_body(BodyReader& r, Command::SpeechSegment& c) {
  static constexpr std::string_view f[] = {"source", "session", "sequence", "start", "end", "through"};
  return r.gather(f, 6) && r.req(0, c.source) && r.req(1, c.session) && r.req(2, c.sequence) &&
         r.opt(3, c.start) && r.opt(4, c.end) && r.req(5, c.through);
}
bool read_body(BodyReader& r, Command::UtteranceConsumed& c) {
  static constexpr std::string_view f[] = {"source", "session", "epoch", "request_id", "through"};
  return r.gather(f, 5) && r.req(0, c.source) && r.req(1, c.session) && r.req(2, c.epoch) &&
         r.req(3, c.request_id) && r.req(4, c.through);
}
bool read_body(BodyReader& r, Command::AsrFinalized& c) {
  static constexpr std::string_view f[] = {"source", "epoch", "sequence", "through"};
  return r.gather(f, 4) && r.req(0, c.source) && r.req(1, c.epoch) && r.req(2, c.sequence) &&
         r.req(3, c.through);
}
// The array form needs four elements even though language and confidence are read as optional.
bool read_body(BodyReader& r, Command::FormalLanguage& c) {
  static constexpr std::string_view f[] = {"key", "sequence", "language", "confidence"};
  return r.gather(f, 4) && r.req(0, c.key) && r.req(1, c.sequence) && r.opt(2, c.language) &&
         r.opt(3, c.confidence);
}
// locale stands last, so an array can end after outcome. Whether an outcome needs a locale is not
// checked at this level.
bool read_body(BodyReader& r, Command::LanguageSelected& c) {
  static constexpr std::string_view f[] = {"source", "session", "epoch", "request_id", "outcome", "locale"};
  return r.gather(f, 5) && r.req(0, c.source) && r.req(1, c.session) && r.req(2, c.epoch) &&
         r.req(3, c.request_id) && r.req(4, c.outcome) && r.opt(5, c.locale);
}
bool read_body(BodyReader& r, Command::AuxiliaryDisabled& c) {
  static constexpr std::string_view f[] = {"source", "session"};
  return r.gather(f, 2) && r.req(0, c.source) && r.req(1, c.session);
}
bool read_body(BodyReader& r, Command::AuxiliaryCapabilityDisabled& c) {
  static constexpr std::string_view f[] = {"source", "session", "capability"};
  return r.gather(f, 3) && r.req(0, c.source) && r.req(1, c.session) && r.req(2, c.capability);
}
bool read_body(BodyReader& r, Command::LanguageVerification& c) {
  static constexpr std::string_view f[] = {"decision"};
  return r.gather(f, 1) && r.req(0, c.decision);
}
bool read_body(BodyReader& r, Command::Failure& c) {
  static constexpr std::string_view f[] = {"source", "epoch", "message"};
  return r.gather(f, 3) && r.req(0, c.source) && r.req(1, c.epoch) && r.req(2, c.message);
}
// Words, locale and speakers are required here, whereas Recognition below treats its words as
// defaulted.
bool read_body(BodyReader& r, Command::ProviderRecognition& c) {
  static constexpr std::string_view f[] = {"key",      "sequence", "range",  "text",
                                           "is_final", "words",    "locale", "speakers"};
  return r.gather(f, 8) && r.req(0, c.key) && r.req(1, c.sequence) && r.req(2, c.range) &&
         r.req(3, c.text) && r.req(4, c.is_final) && r.req(5, c.words) && r.req(6, c.locale) &&
         r.req(7, c.speakers);
}
bool read_body(BodyReader& r, Command::Asr& c) {
  static constexpr std::string_view f[] = {"key", "sequence", "range", "text", "is_final"};
  return r.gather(f, 5) && r.req(0, c.key) && r.req(1, c.sequence) && r.req(2, c.range) &&
         r.req(3, c.text) && r.req(4, c.is_final);
}
// Has the fields of Asr plus trailing words. The minimum of 5 lets an array stop after is_final.
bool read_body(BodyReader& r, Command::Recognition& c) {
  static constexpr std::string_view f[] = {"key", "sequence", "range", "text", "is_final", "words"};
  return r.gather(f, 5) && r.req(0, c.key) && r.req(1, c.sequence) && r.req(2, c.range) &&
         r.req(3, c.text) && r.req(4, c.is_final) && r.def(5, c.words);
}
bool read_body(BodyReader& r, Command::ReplayTimeout& c) {
  static constexpr std::string_view f[] = {"source", "epoch"};
  return r.gather(f, 2) && r.req(0, c.source) && r.req(1, c.epoch);
}
bool read_body(BodyReader& r, Command::Alignment& c) {
  static constexpr std::string_view f[] = {"key", "source_sequence", "revision", "words"};
  return r.gather(f, 4) && r.req(0, c.key) && r.req(1, c.source_sequence) && r.req(2, c.revision) &&
         r.req(3, c.words);
}
// The range is optional here but required in SpeakerEvidence, which also carries frames.
bool read_body(BodyReader& r, Command::Speakers& c) {
  static constexpr std::string_view f[] = {"source", "session", "revision", "range", "spans"};
  return r.gather(f, 5) && r.req(0, c.source) && r.req(1, c.session) && r.req(2, c.revision) &&
         r.opt(3, c.range) && r.req(4, c.spans);
}
bool read_body(BodyReader& r, Command::SpeakerEvidence& c) {
  static constexpr std::string_view f[] = {"source", "session", "revision", "range", "spans", "frames"};
  return r.gather(f, 6) && r.req(0, c.source) && r.req(1, c.session) && r.req(2, c.revision) &&
         r.req(3, c.range) && r.req(4, c.spans) && r.req(5, c.frames);
}
bool read_body(BodyReader& r, Command::Lid& c) {
  static constexpr std::string_view f[] = {"source", "epoch", "evidence"};
  return r.gather(f, 3) && r.req(0, c.source) && r.req(1, c.epoch) && r.req(2, c.evidence);
}
// The array form must have its one element, although locale itself is optional.
bool read_body(BodyReader& r, Command::Target& c) {
  static constexpr std::string_view f[] = {"locale"};
  return r.gather(f, 1) && r.opt(0, c.locale);
}
bool read_body(BodyReader& r, Command::TranslationBoundary& c) {
  static constexpr std::string_view f[] = {"key", "sequence", "confirmed_bytes", "utterance_end"};
  return r.gather(f, 4) && r.req(0, c.key) && r.req(1, c.sequence) && r.req(2, c.confirmed_bytes) &&
         r.req(3, c.utterance_end);
}
// Neither of the next two commands has fields, so the reader is left alone. Their array length is
// checked earlier, in read_command_value.
bool read_body(BodyReader&, Command::NextTranslation&) { return true; }
bool read_body(BodyReader&, Command::NextFinalTranslation&) { return true; }
// error and runs come last and may be left off an array, so the shortest one ends with complete.
bool read_body(BodyReader& r, Command::Translation& c) {
  static constexpr std::string_view f[] = {"request_id", "sequence", "text", "complete", "error", "runs"};
  return r.gather(f, 4) && r.req(0, c.request_id) && r.req(1, c.sequence) && r.req(2, c.text) &&
         r.req(3, c.complete) && r.opt(4, c.error) && r.def(5, c.runs);
}
bool read_body(BodyReader& r, Command::RetryTranslation& c) {
  static constexpr std::string_view f[] = {"key"};
  return r.gather(f, 1) && r.req(0, c.key);
}

using AlternativeReader = bool (*)(BodyReader&, Command&);

template <std::size_t I>
bool read_alternative(BodyReader& reader, Command& command) {
  // emplace replaces the alternative held so far with a new one, and read_body then fills it in
  // place. If the body is bad, the command keeps a partly read value, which read_command discards
  // by returning an error.
  return read_body(reader, command.value.emplace<I>());
}

template <std::size_t... I>
constexpr std::array<AlternativeReader, sizeof...(I)> make_readers(std::index_sequence<I...>) {
  // Expands to one function pointer per variant index, so entry 4 is read_alternative<4>. An
  // alternative without a read_body overload fails to compile.
  return {&read_alternative<I>...};
}

constexpr auto kReaders = make_readers(std::make_index_sequence<kCommandTypeCount>{});

// These positions are written out by hand, and the assertions below stop the build if an
// alternative added earlier in the variant shifts them.
constexpr std::size_t kNextTranslation = 26;
constexpr std::size_t kNextFinalTranslation = 27;
static_assert(std::is_same_v<std::variant_alternative_t<kNextTranslation, Command::Variant>,
                             Command::NextTranslation>);
static_assert(std::is_same_v<std::variant_alternative_t<kNextFinalTranslation, Command::Variant>,
                             Command::NextFinalTranslation>);

// The tag is a name string only (never the one-member object form of other names).
bool tag_index(JsonValue tag, std::size_t& index) {
  return tag.type() == JsonType::string && wire::read_enum(tag, kTypeNames.data(), kTypeNames.size(), index);
}

bool read_command_value(JsonValue root, Command& command) {
  std::size_t index = 0;
  std::uint32_t offset = 0;
  if (root.type() == JsonType::object) {
    bool found = false;
    const std::uint32_t size = root.size();
    // Walks all members instead of stopping at the first tag. The tag may stand anywhere in the
    // object, and a second "type" member makes the command invalid.
    for (std::uint32_t m = 0; m < size; ++m) {
      const JsonValue member = root.at(m);
      if (member.key() != "type") continue;
      if (found || !tag_index(member, index)) return false;
      found = true;
    }
    if (!found) return false;
  } else if (root.type() == JsonType::array) {
    // The size test comes first because an empty array has no element 0 to read.
    if (root.size() == 0 || !tag_index(root.at(0), index)) return false;
    offset = 1;
  } else {
    return false;
  }
  // The readers of these two commands never call gather, so the array length has to be tested
  // here. ["next_translation"] passes, and the same array with a second element fails.
  if (index == kNextTranslation || index == kNextFinalTranslation) {
    // Unit commands ignore other members; their array form is the tag alone.
    if (root.type() == JsonType::array && root.size() != 1) return false;
  }
  BodyReader reader(root, offset);
  return kReaders[index](reader, command);
}

}  // namespace

std::string_view command_type_name(std::size_t index) {
  // An index past the table yields an empty view instead of reading out of bounds. This also
  // covers a variant without a value, whose index() is the largest size_t.
  return index < kTypeNames.size() ? kTypeNames[index] : std::string_view{};
}

std::string_view Command::type_name() const { return command_type_name(value.index()); }

Result<Command> read_command(std::string_view json) {
  JsonDocument& doc = thread_json_document();
  if (!doc.parse(json)) return kInvalidCommandJson;
  Command command;
  // Malformed JSON, an unknown tag and a bad body all give the same error, so callers cannot tell
  // them apart by it.
  if (!read_command_value(doc.root(), command)) return kInvalidCommandJson;
  return command;
}

}  // namespace tavik_core
