/*
 * Reads language evidence, verification decisions and their enums from JSON, and turns the enums
 * back into names. Each record pairs a table of field names with a shape, and the callback
 * receives a field's position in that table, so names and cases must stay in the same order. The
 * enum name tables serve both reading and naming, with an enumerator's value as its position.
 */
#include "engine_commands/language_records.hpp"

#include <array>

#include "wire/record_reader.hpp"

namespace tavik_core {

using wire::read_field;
using wire::RecordShape;
using wire::UnknownMembers;

namespace {

constexpr std::string_view kEvidenceFields[] = {"range", "probabilities", "speech_samples"};
constexpr RecordShape kEvidenceShape{kEvidenceFields, 3, UnknownMembers::skip, 3, wire::first_fields(3)};
constexpr std::string_view kBaseFields[] = {"key", "text_revision"};
constexpr RecordShape kBaseShape{kBaseFields, 2, UnknownMembers::skip, 2, wire::first_fields(2)};
constexpr std::string_view kDecisionFields[] = {"source", "session", "epoch",  "sequence", "range",
                                                "base",   "outcome", "locale", "boundary", "calibration_id"};
// The first seven names are set apart by first_fields(7). The last three, locale, boundary and
// calibration_id, are the std::optional members of VerifiedDecision, so keep the two groups in
// this order.
constexpr RecordShape kDecisionShape{kDecisionFields, 10, UnknownMembers::skip, 10, wire::first_fields(7)};

// The second entry stands for switch_language, which cannot be called switch in C++ because that
// is a keyword.
constexpr std::string_view kVerificationOutcomes[] = {"keep", "switch", "insufficient", "suspected_mixed"};
constexpr std::string_view kSelectionOutcomes[] = {"accepted", "insufficient", "outside"};
constexpr std::string_view kCapabilities[] = {"diarization", "language_detection"};

// A language map, not a record: a repeated language keeps its last value.
bool read_probabilities(JsonReader& r, std::map<std::string, double, std::less<>>& out) {
  if (!r.begin_object()) return false;
  // Cleared only once the object has opened, so a value of another kind leaves the old map alone;
  // an error further on leaves the entries read so far.
  out.clear();
  std::string_view key;
  for (bool first = true;;) {
    const JsonReader::Step step = r.next_member(first, key);
    if (step == JsonReader::Step::end) return true;
    // The key is only a view, so its text is copied before reading the value moves the reader on.
    std::string language(key);
    double probability = 0;
    if (step == JsonReader::Step::error || !r.read_double(probability)) return false;
    out.insert_or_assign(std::move(language), probability);
  }
}

}  // namespace

// Uses the value directly as an index, so it must be a declared enumerator: value 1 gives
// "switch".
std::string_view verification_outcome_name(VerificationOutcome outcome) {
  return kVerificationOutcomes[static_cast<std::size_t>(outcome)];
}
std::string_view selection_outcome_name(SelectionOutcome outcome) {
  return kSelectionOutcomes[static_cast<std::size_t>(outcome)];
}
std::string_view auxiliary_capability_name(AuxiliaryCapability capability) {
  return kCapabilities[static_cast<std::size_t>(capability)];
}

bool read_field(JsonReader& r, VerificationOutcome& out) { return wire::read_enum_value(r, kVerificationOutcomes, out); }
bool read_field(JsonReader& r, SelectionOutcome& out) { return wire::read_enum_value(r, kSelectionOutcomes, out); }
bool read_field(JsonReader& r, AuxiliaryCapability& out) { return wire::read_enum_value(r, kCapabilities, out); }

bool read_field(JsonReader& r, Evidence& out) {
  return wire::read_record(r, kEvidenceShape, [&](std::uint32_t i) {
    switch (i) {
      case 0: return read_field(r, out.range);
      case 1: return read_probabilities(r, out.probabilities);
      // Takes position 2, the last name in the table. A field added to the table needs its own
      // case, or its value would be read into speech_samples.
      default: return read_field(r, out.speech_samples);
    }
  });
}

bool read_field(JsonReader& r, VerificationBase& out) {
  return wire::read_record(r, kBaseShape, [&](std::uint32_t i) {
    return i == 0 ? read_field(r, out.key) : read_field(r, out.text_revision);
  });
}

bool read_field(JsonReader& r, VerifiedDecision& out) {
  return wire::read_record(r, kDecisionShape, [&](std::uint32_t i) {
    switch (i) {
      case 0: return read_field(r, out.source);
      case 1: return read_field(r, out.session);
      case 2: return read_field(r, out.epoch);
      case 3: return read_field(r, out.sequence);
      case 4: return read_field(r, out.range);
      case 5: return read_field(r, out.base);
      case 6: return read_field(r, out.outcome);
      case 7: return read_field(r, out.locale);
      case 8: return read_field(r, out.boundary);
      default: return read_field(r, out.calibration_id);
    }
  });
}

}  // namespace tavik_core
