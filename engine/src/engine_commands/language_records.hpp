/*
 * Holds the value types for language evidence, verification and selection, with the functions that
 * read them from JSON and name their enums. A VerifiedDecision lists the captions it rests on as
 * VerificationBase entries, each tied to one text revision. The records compare member by member
 * and check nothing themselves, so rules about ranges and matching fields belong to the code that
 * uses them.
 */
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "audio/audio_range.hpp"
#include "caption/value_records.hpp"

namespace tavik_core {

class JsonReader;

// One observation of acoustic language identification.
struct Evidence {
  AudioRange range;
  // The transparent comparator lets a lookup take a string_view without building a std::string.
  std::map<std::string, double, std::less<>> probabilities;  // by language code, byte order
  std::uint64_t speech_samples = 0;

  friend bool operator==(const Evidence&, const Evidence&) = default;
};

// One caption as a language verification saw it.
struct VerificationBase {
  Key key;
  // Comparing this with the caption's current text_revision shows whether its text has changed
  // since.
  std::uint64_t text_revision = 0;

  friend bool operator==(const VerificationBase&, const VerificationBase&) = default;
};

// The values index a name table in language_records.cpp, so a new enumerator needs a name at the
// same position.
enum class VerificationOutcome : std::uint8_t { keep, switch_language, insufficient, suspected_mixed };

// The result of a bilingual verification over a range of one source's audio.
struct VerifiedDecision {
  std::uint32_t source = 0;
  std::uint64_t session = 0;
  std::uint64_t epoch = 0;
  std::uint64_t sequence = 0;
  AudioRange range;
  std::vector<VerificationBase> base;
  VerificationOutcome outcome = VerificationOutcome::keep;
  // Absence is distinct from an empty or zero value here: a boundary of 0 is still a boundary.
  std::optional<std::string> locale;
  std::optional<std::uint64_t> boundary;
  std::optional<std::string> calibration_id;

  friend bool operator==(const VerifiedDecision&, const VerifiedDecision&) = default;
};

// The host's language selection outcome ("language_selected").
struct LanguageSelectionDecision {
  enum class Outcome : std::uint8_t { accepted, insufficient, outside };
};
using SelectionOutcome = LanguageSelectionDecision::Outcome;

enum class AuxiliaryCapability : std::uint8_t { diarization, language_detection };

std::string_view verification_outcome_name(VerificationOutcome outcome);
std::string_view selection_outcome_name(SelectionOutcome outcome);
std::string_view auxiliary_capability_name(AuxiliaryCapability capability);

bool read_field(JsonReader& reader, Evidence& out);
bool read_field(JsonReader& reader, VerificationBase& out);
bool read_field(JsonReader& reader, VerifiedDecision& out);
bool read_field(JsonReader& reader, VerificationOutcome& out);
bool read_field(JsonReader& reader, SelectionOutcome& out);
bool read_field(JsonReader& reader, AuxiliaryCapability& out);

}  // namespace tavik_core
