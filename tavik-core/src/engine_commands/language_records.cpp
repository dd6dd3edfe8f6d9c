/*
 * Reads language evidence, verification decisions and their enumerations from JSON, and gives the
 * enumerations their names back. One string table per enumeration serves both directions: reading
 * casts the position of the name to the enum, naming uses the enum as the position. The records
 * skip unknown members, unlike the command bodies that contain them.
 */
#include "engine_commands/language_records.hpp"

#include <array>

#include "wire/record_reader.hpp"

namespace tavik_core {

using wire::RecordShape;
using wire::UnknownMembers;

namespace {

constexpr std::string_view kEvidenceFields[] = {"range", "probabilities", "speech_samples"};
constexpr RecordShape kEvidenceShape{kEvidenceFields, 3, UnknownMembers::skip, 3};
constexpr std::string_view kBaseFields[] = {"key", "text_revision"};
constexpr RecordShape kBaseShape{kBaseFields, 2, UnknownMembers::skip, 2};
constexpr std::string_view kDecisionFields[] = {"source", "session", "epoch",  "sequence", "range",
                                                "base",   "outcome", "locale", "boundary", "calibration_id"};
// All ten elements are needed in the array form, including the last three of the table that are
// optional or sit among optional ones, since each is found by its position.
constexpr RecordShape kDecisionShape{kDecisionFields, 10, UnknownMembers::skip, 10};

// The order must equal the order of the enumerators, because positions are cast without a further
// check. "suspected_mixed" at position 3, for example, becomes the enumerator with value 3. The
// same holds for the two tables below.
constexpr std::string_view kVerificationOutcomes[] = {"keep", "switch", "insufficient", "suspected_mixed"};
constexpr std::string_view kSelectionOutcomes[] = {"accepted", "insufficient", "outside"};
constexpr std::string_view kCapabilities[] = {"diarization", "language_detection"};

template <class E, std::size_t N>
bool read_enum_value(JsonValue v, const std::string_view (&names)[N], E& out) {
  std::size_t index = 0;
  if (!wire::read_enum(v, names, N, index)) return false;
  // Written only after the name was recognized, so an unknown name leaves out as it was.
  out = static_cast<E>(index);
  return true;
}

bool read_probabilities(JsonValue v, std::map<std::string, double, std::less<>>& out) {
  if (v.type() != JsonType::object) return false;
  // Clearing first keeps entries of an earlier read from mixing with the new ones. A bad member
  // returns false with the map partly filled.
  out.clear();
  const std::uint32_t size = v.size();
  for (std::uint32_t i = 0; i < size; ++i) {
    const JsonValue member = v.at(i);
    double probability = 0;
    if (!wire::read_field(member, probability)) return false;
    // A repeated name overwrites the earlier entry: "en" at 0.4 and then at 0.6 leaves 0.6. The
    // name is copied into a string, so the map does not depend on the parsed document.
    out.insert_or_assign(std::string(member.key()), probability);
  }
  return true;
}

}  // namespace

std::string_view verification_outcome_name(VerificationOutcome outcome) {
  // The value is used as an index without a range test, so outcome must be one of the named
  // enumerators. The next two functions have the same precondition.
  return kVerificationOutcomes[static_cast<std::size_t>(outcome)];
}
std::string_view selection_outcome_name(SelectionOutcome outcome) {
  return kSelectionOutcomes[static_cast<std::size_t>(outcome)];
}
std::string_view auxiliary_capability_name(AuxiliaryCapability capability) {
  return kCapabilities[static_cast<std::size_t>(capability)];
}

bool read_field(JsonValue v, VerificationOutcome& out) { return read_enum_value(v, kVerificationOutcomes, out); }
bool read_field(JsonValue v, SelectionOutcome& out) { return read_enum_value(v, kSelectionOutcomes, out); }
bool read_field(JsonValue v, AuxiliaryCapability& out) { return read_enum_value(v, kCapabilities, out); }

bool read_field(JsonValue v, Evidence& out) {
  std::uint32_t s[3];
  // The probabilities have no read_field of their own here, so their slot is tested against
  // kMissing by hand before a JsonValue is built from it.
  return wire::gather_fields(v, kEvidenceShape, s) && wire::read_required(v, s[0], out.range) &&
         s[1] != wire::kMissing && read_probabilities(JsonValue{v.doc, s[1]}, out.probabilities) &&
         wire::read_required(v, s[2], out.speech_samples);
}

bool read_field(JsonValue v, VerificationBase& out) {
  std::uint32_t s[2];
  return wire::gather_fields(v, kBaseShape, s) && wire::read_required(v, s[0], out.key) &&
         wire::read_required(v, s[1], out.text_revision);
}

// The base is read through the VerificationBase reader above. Locale, boundary and calibration_id
// are read as optional, and no rule linking them to the outcome is applied.
bool read_field(JsonValue v, VerifiedDecision& out) {
  std::uint32_t s[10];
  return wire::gather_fields(v, kDecisionShape, s) && wire::read_required(v, s[0], out.source) &&
         wire::read_required(v, s[1], out.session) && wire::read_required(v, s[2], out.epoch) &&
         wire::read_required(v, s[3], out.sequence) && wire::read_required(v, s[4], out.range) &&
         wire::read_required(v, s[5], out.base) && wire::read_required(v, s[6], out.outcome) &&
         wire::read_optional(v, s[7], out.locale) && wire::read_optional(v, s[8], out.boundary) &&
         wire::read_optional(v, s[9], out.calibration_id);
}

}  // namespace tavik_core
