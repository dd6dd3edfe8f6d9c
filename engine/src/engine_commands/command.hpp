/*
 * Defines the commands the engine accepts and the entry point that reads them from JSON. Each
 * command is a plain record in the commands namespace, and Command holds one of them in a variant.
 * The position in that variant is the command's identity: the reader's name table and its function
 * table both go by it. Field defaults matter too, because a field omitted from the JSON keeps the
 * value given here. The records check nothing across fields, so a successfully read command has
 * the right shape but not necessarily consistent values.
 */
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "audio/audio_range.hpp"
#include "caption/value_records.hpp"
#include "engine/error.hpp"
#include "engine_commands/language_records.hpp"

namespace tavik_core {

// The same value serves for bad syntax, an unknown type and a missing field, so callers cannot
// tell these apart.
inline constexpr EngineError kInvalidCommandJson{"invalid_command", "Invalid engine command JSON"};

// The command variants' fields, in declaration order.
namespace commands {

// The source, locale and backend must be given in the JSON.
struct Start {
  std::uint32_t source = 0;
  std::string locale;
  std::string backend;
  // Empty when the command leaves it out, so an omitted list and an empty one look the same.
  std::vector<std::string> candidates;
  friend bool operator==(const Start&, const Start&) = default;
};
// Has the same fields as Retired and ReplayTimeout. They stay separate types so that the variant
// and the read_body overloads can tell them apart.
struct Ready {
  std::uint32_t source = 0;
  std::uint64_t epoch = 0;
  friend bool operator==(const Ready&, const Ready&) = default;
};
struct Stop {
  std::uint32_t source = 0;
  // May be omitted, in which case it is false.
  bool drain = false;
  friend bool operator==(const Stop&, const Stop&) = default;
};
struct Retired {
  std::uint32_t source = 0;
  std::uint64_t epoch = 0;
  friend bool operator==(const Retired&, const Retired&) = default;
};
// Only source and locale are required.
struct Switch {
  std::uint32_t source = 0;
  std::string locale;
  // Unset means the command named no backend, which stays distinct from an empty string. Start, by
  // contrast, requires one.
  std::optional<std::string> backend;
  // Optional so that a given position of 0 differs from none given.
  std::optional<std::uint64_t> replay_from;
  // Last in the order, so an array command can simply stop before it.
  bool manual = false;
  friend bool operator==(const Switch&, const Switch&) = default;
};
struct ResumeAutomatic {
  std::uint32_t source = 0;
  friend bool operator==(const ResumeAutomatic&, const ResumeAutomatic&) = default;
};
struct EnableLanguageSelection {
  std::uint32_t source = 0;
  std::uint64_t session = 0;
  friend bool operator==(const EnableLanguageSelection&, const EnableLanguageSelection&) = default;
};
// Either bound may be missing from an object command, and nothing here ties start, end and through
// to one another.
struct SpeechSegment {
  std::uint32_t source = 0;
  std::uint64_t session = 0;
  std::uint64_t sequence = 0;
  // Set independently of end, so a reader of this record must handle one being present without the
  // other.
  std::optional<std::uint64_t> start;
  std::optional<std::uint64_t> end;
  // Required even when both bounds are absent.
  std::uint64_t through = 0;
  friend bool operator==(const SpeechSegment&, const SpeechSegment&) = default;
};
struct UtteranceConsumed {
  std::uint32_t source = 0;
  std::uint64_t session = 0;
  std::uint64_t epoch = 0;
  std::uint64_t request_id = 0;
  std::uint64_t through = 0;
  friend bool operator==(const UtteranceConsumed&, const UtteranceConsumed&) = default;
};
struct AsrFinalized {
  std::uint32_t source = 0;
  std::uint64_t epoch = 0;
  std::uint64_t sequence = 0;
  std::uint64_t through = 0;
  friend bool operator==(const AsrFinalized&, const AsrFinalized&) = default;
};
// Neither optional depends on the other: a confidence can arrive without a language.
struct FormalLanguage {
  Key key;
  std::uint64_t sequence = 0;
  std::optional<std::string> language;
  // Not checked for range in this record. Equality compares the doubles exactly, with no
  // tolerance.
  std::optional<double> confidence;
  friend bool operator==(const FormalLanguage&, const FormalLanguage&) = default;
};
struct LanguageSelected {
  std::uint32_t source = 0;
  std::uint64_t session = 0;
  std::uint64_t epoch = 0;
  std::uint64_t request_id = 0;
  // This default never survives a successful read, because the outcome is a required field.
  SelectionOutcome outcome = SelectionOutcome::accepted;
  // Optional whatever the outcome is, so even an accepted selection can arrive without a locale.
  std::optional<std::string> locale;
  friend bool operator==(const LanguageSelected&, const LanguageSelected&) = default;
};
struct AuxiliaryDisabled {
  std::uint32_t source = 0;
  std::uint64_t session = 0;
  friend bool operator==(const AuxiliaryDisabled&, const AuxiliaryDisabled&) = default;
};
struct AuxiliaryCapabilityDisabled {
  std::uint32_t source = 0;
  std::uint64_t session = 0;
  // Required in the JSON, so the initializer only gives a newly built record a defined value.
  AuxiliaryCapability capability = AuxiliaryCapability::diarization;
  friend bool operator==(const AuxiliaryCapabilityDisabled&, const AuxiliaryCapabilityDisabled&) = default;
};
// Has no source or epoch at this level; the JSON nests everything under "decision".
struct LanguageVerification {
  VerifiedDecision decision;
  friend bool operator==(const LanguageVerification&, const LanguageVerification&) = default;
};
struct Failure {
  std::uint32_t source = 0;
  std::uint64_t epoch = 0;
  std::string message;
  friend bool operator==(const Failure&, const Failure&) = default;
};
// The fullest of the three recognition records: words, locale and speakers must all be present in
// the JSON, though a list may be empty.
struct ProviderRecognition {
  Key key;
  std::uint64_t sequence = 0;
  AudioRange range;
  std::string text;
  bool is_final = false;
  std::vector<TimedText> words;
  std::string locale;
  std::vector<SpeakerSpan> speakers;
  friend bool operator==(const ProviderRecognition&, const ProviderRecognition&) = default;
};
// The first five fields of ProviderRecognition and Recognition, with the same names and order.
struct Asr {
  Key key;
  std::uint64_t sequence = 0;
  AudioRange range;
  std::string text;
  bool is_final = false;
  friend bool operator==(const Asr&, const Asr&) = default;
};
struct Recognition {
  Key key;
  std::uint64_t sequence = 0;
  AudioRange range;
  std::string text;
  bool is_final = false;
  // May be omitted, and is then empty, unlike the words of ProviderRecognition.
  std::vector<TimedText> words;
  friend bool operator==(const Recognition&, const Recognition&) = default;
};
struct ReplayTimeout {
  std::uint32_t source = 0;
  std::uint64_t epoch = 0;
  friend bool operator==(const ReplayTimeout&, const ReplayTimeout&) = default;
};
struct Alignment {
  Key key;
  // The JSON name is "source_sequence" too, not the "sequence" used by the other records.
  std::uint64_t source_sequence = 0;
  std::uint64_t revision = 0;
  std::vector<TimedText> words;
  friend bool operator==(const Alignment&, const Alignment&) = default;
};
struct Speakers {
  std::uint32_t source = 0;
  std::uint64_t session = 0;
  std::uint64_t revision = 0;
  // Unset when an object command omits it. SpeakerEvidence requires its range, so the two records
  // cannot share handling that assumes one.
  std::optional<AudioRange> range;
  std::vector<SpeakerSpan> spans;
  friend bool operator==(const Speakers&, const Speakers&) = default;
};
struct SpeakerEvidence {
  std::uint32_t source = 0;
  std::uint64_t session = 0;
  std::uint64_t revision = 0;
  AudioRange range;
  std::vector<SpeakerSpan> spans;
  std::vector<SpeakerFrame> frames;
  friend bool operator==(const SpeakerEvidence&, const SpeakerEvidence&) = default;
};
struct Lid {
  std::uint32_t source = 0;
  std::uint64_t epoch = 0;
  Evidence evidence;
  friend bool operator==(const Lid&, const Lid&) = default;
};
// Its one field is optional, so {"type":"target"} is a complete command with no locale.
struct Target {
  std::optional<std::string> locale;
  friend bool operator==(const Target&, const Target&) = default;
};
struct TranslationBoundary {
  Key key;
  std::uint64_t sequence = 0;
  std::uint64_t confirmed_bytes = 0;
  // Must be stated in the JSON even when false.
  bool utterance_end = false;
  friend bool operator==(const TranslationBoundary&, const TranslationBoundary&) = default;
};
// No fields, so any two compare equal. The JSON object form tolerates extra members, but the array
// form must be the tag alone.
struct NextTranslation {
  friend bool operator==(const NextTranslation&, const NextTranslation&) = default;
};
struct NextFinalTranslation {
  friend bool operator==(const NextFinalTranslation&, const NextFinalTranslation&) = default;
};
struct Translation {
  std::uint64_t request_id = 0;
  std::uint64_t sequence = 0;
  std::string text;
  bool complete = false;
  // Unset when the reply carries no error, which differs from an error with empty text.
  std::optional<std::string> error;
  // Also optional in the JSON; left empty when missing.
  std::vector<TranslationRun> runs;
  friend bool operator==(const Translation&, const Translation&) = default;
};
struct RetryTranslation {
  Key key;
  friend bool operator==(const RetryTranslation&, const RetryTranslation&) = default;
};

}  // namespace commands

// One instruction or report from the host: thirty variants, in their fixed order.
struct Command {
  using Start = commands::Start;
  using Ready = commands::Ready;
  using Stop = commands::Stop;
  using Retired = commands::Retired;
  using Switch = commands::Switch;
  using ResumeAutomatic = commands::ResumeAutomatic;
  using EnableLanguageSelection = commands::EnableLanguageSelection;
  using SpeechSegment = commands::SpeechSegment;
  using UtteranceConsumed = commands::UtteranceConsumed;
  using AsrFinalized = commands::AsrFinalized;
  using FormalLanguage = commands::FormalLanguage;
  using LanguageSelected = commands::LanguageSelected;
  using AuxiliaryDisabled = commands::AuxiliaryDisabled;
  using AuxiliaryCapabilityDisabled = commands::AuxiliaryCapabilityDisabled;
  using LanguageVerification = commands::LanguageVerification;
  using Failure = commands::Failure;
  using ProviderRecognition = commands::ProviderRecognition;
  using Asr = commands::Asr;
  using Recognition = commands::Recognition;
  using ReplayTimeout = commands::ReplayTimeout;
  using Alignment = commands::Alignment;
  using Speakers = commands::Speakers;
  using SpeakerEvidence = commands::SpeakerEvidence;
  using Lid = commands::Lid;
  using Target = commands::Target;
  using TranslationBoundary = commands::TranslationBoundary;
  using NextTranslation = commands::NextTranslation;
  using NextFinalTranslation = commands::NextFinalTranslation;
  using Translation = commands::Translation;
  using RetryTranslation = commands::RetryTranslation;

  using Variant =
      std::variant<Start, Ready, Stop, Retired, Switch, ResumeAutomatic, EnableLanguageSelection,
                   SpeechSegment, UtteranceConsumed, AsrFinalized, FormalLanguage, LanguageSelected,
                   AuxiliaryDisabled, AuxiliaryCapabilityDisabled, LanguageVerification, Failure,
                   ProviderRecognition, Asr, Recognition, ReplayTimeout, Alignment, Speakers,
                   SpeakerEvidence, Lid, Target, TranslationBoundary, NextTranslation,
                   NextFinalTranslation, Translation, RetryTranslation>;

  // Append new alternatives at the end where possible: inserting one shifts every later index, and
  // the name table and the positions of the two unit commands have to move with it.
  Variant value;

  // Holds the first alternative, a Start with zero and empty fields, so a default command is not
  // an empty state.
  Command() = default;
  // Lets a record convert straight to a Command. Command itself is excluded, since otherwise
  // copying a non-const Command would prefer this template and try to build the variant from a
  // whole Command.
  template <class T, class = std::enable_if_t<!std::is_same_v<std::decay_t<T>, Command>>>
  Command(T&& body) : value(std::forward<T>(body)) {}

  // Equal only if both hold the same alternative with equal fields; a Ready never equals a Retired
  // with the same numbers.
  friend bool operator==(const Command&, const Command&) = default;

  // The variant's "type" name.
  std::string_view type_name() const;
};

// Sizes the name and reader tables in the command reader, so both grow with the variant; currently
// 30, giving indexes 0 to 29.
inline constexpr std::size_t kCommandTypeCount = std::variant_size_v<Command::Variant>;

// The "type" name of the variant at `index` (0-based, in the fixed order).
std::string_view command_type_name(std::size_t index);

// Reads one command document. Every failure is kInvalidCommandJson.
Result<Command> read_command(std::string_view json);

}  // namespace tavik_core
