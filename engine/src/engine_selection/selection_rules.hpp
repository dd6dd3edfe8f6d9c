#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "audio/audio_range.hpp"
#include "engine/error.hpp"
#include "engine_selection/host_selection.hpp"

namespace tavik_core {

struct Evidence;
struct VerifiedDecision;

inline constexpr EngineError kEvidenceNotFresh{"invalid_language_evidence",
                                               "Selection needs fresh contiguous three-second speech evidence"};
inline constexpr EngineError kEvidenceDistribution{"invalid_language_evidence",
                                                   "Expected the complete finite language distribution"};
inline constexpr EngineError kSelectionTooLate{"invalid_language_selection",
                                               "Enable Apple selection before automatic source capture starts"};
inline constexpr EngineError kOutsideNeedsEvidence{"invalid_language_selection",
                                                   "Outside rejection needs acoustic and Apple evidence"};
inline constexpr EngineError kRejectedWithLocale{"invalid_language_selection",
                                                 "Rejected evidence cannot choose a locale"};
inline constexpr EngineError kAcceptedWithoutLocale{"invalid_language_selection",
                                                    "Accepted selection needs a locale"};
inline constexpr EngineError kSelectedLocaleNotAllowed{"invalid_language_selection",
                                                       "Selected locale is not allowed"};
inline constexpr EngineError kInvalidSpeechSegment{"invalid_speech_segment",
                                                   "Speech boundaries must be ordered on captured source audio"};
inline constexpr EngineError kInvalidUtteranceEndpoint{"invalid_utterance_endpoint",
                                                       "Consumed EOF must cover only successfully fed audio"};
inline constexpr EngineError kInvalidVerification{"invalid_verification",
                                                  "Verification evidence is outside its bounded fresh audio range"};
inline constexpr EngineError kUncalibratedVerification{
    "uncalibrated_verification", "Switch requires an explicit boundary and validated calibration identity"};
inline constexpr EngineError kVerifiedLocaleNotCandidate{"invalid_verification",
                                                         "Verified locale is not a configured candidate"};

// Samples in one selection probe: exactly three seconds.
inline constexpr std::uint64_t kSelectionEvidenceSamples = 48000;

// A source's language status as selection sees it.
enum class SelectionStatus : std::uint8_t { none, pending, accepted, rejected };

// What the selection does with one evidence item.
struct SelectionPlan {
  enum class Action : std::uint8_t { none, note_boundary, ask };
  Action action = Action::none;
  std::uint64_t boundary = 0;  // sample for the speech boundary (note_boundary and ask)
  AudioRange range;            // the range to ask about (ask)
  std::optional<std::string> hint;
  bool outside_hint = false;

  friend bool operator==(const SelectionPlan&, const SelectionPlan&) = default;
};

// The source state that the evidence rule reads.
struct SelectionInputs {
  std::uint64_t audio_end = 0;
  std::uint64_t oldest_retained = 0;
  SelectionStatus status = SelectionStatus::none;
  std::string_view locale;                            // the source's current locale
  const std::vector<std::string>* candidates = nullptr;  // candidate locales
  const HostSelection* selection = nullptr;
};

// Decides, for evidence that is not stale, whether to open a new unverified stretch, to
// ask the host, or to do nothing. Fails on evidence that is not a fresh three-second
// window or on an incomplete distribution.
Result<SelectionPlan> plan_selection_from_evidence(const Evidence& evidence, const SelectionInputs& in);

// True when an answer to `request` comes too late to act on.
bool selection_answer_is_stale(const SelectionRequest& request, std::uint64_t audio_end,
                               std::uint64_t oldest_retained);

// Checks a speech_segment report against the selection (the report itself is already
// known not to be stale).
Result<void> check_speech_segment(const HostSelection& selection, std::optional<std::uint64_t> start,
                                  std::optional<std::uint64_t> end, std::uint64_t through,
                                  std::uint64_t audio_end, std::uint64_t oldest_retained);

// The range and base-size checks of a verified bilingual decision.
Result<void> check_verification_window(const VerifiedDecision& decision, std::uint64_t audio_end,
                                       std::uint64_t oldest_retained);

// True when `text` holds at least `count` alphabetic characters.
bool has_alphabetic_characters(std::string_view text, std::size_t count);

}  // namespace tavik_core
