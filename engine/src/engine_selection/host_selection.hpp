#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace tavik_core {

// Whether the host last reported speech as going on or as ended.
enum class SpeechPhase : std::uint8_t { open = 0, closed = 1 };

// A finish_utterance request the host has not answered yet.
struct UtteranceRequest {
  bool pending = false;
  std::uint64_t request_id = 0;
  std::uint64_t epoch = 0;
  std::uint64_t through = 0;
};

// The last usable language report of the recogniser.
struct FormalReport {
  std::string language;
  std::uint64_t sample = 0;  // end of the reported caption's range
  std::optional<double> confidence;
};

// An accepted language waiting for the end of the current utterance.
struct AcceptedSelection {
  std::string locale;
  std::uint64_t replay_from = 0;
  std::uint64_t speech_id = 0;
};

// A select_language request the host has not answered yet.
struct SelectionRequest {
  std::optional<std::string> hint;  // acoustic leading language
  std::uint64_t request_id = 0;
  std::uint64_t epoch = 0;
  std::uint64_t range_start = 0;
  std::uint64_t range_end = 0;
  std::uint64_t speech_id = 0;
  bool outside_hint = false;
};

// A source's host-assisted language selection, present from enable_language_selection on.
struct HostSelection {
  SpeechPhase speech_phase = SpeechPhase::open;
  std::uint64_t speech_end = 0;  // last end of speech while closed
  UtteranceRequest utterance_request;
  std::optional<std::uint64_t> consumed_epoch;
  std::optional<FormalReport> formal_report;
  std::optional<std::string> answered_hint;
  std::optional<AcceptedSelection> accepted_selection;
  std::optional<SelectionRequest> selection_request;
  std::uint64_t language_boundary = 0;
  std::uint64_t last_request_sample = 0;
  std::uint64_t open_speech_id = 0;
  std::uint64_t open_speech_start = 0;
  std::uint64_t speech_sequence = 0;
  std::uint64_t speech_through = 0;
  bool outside_hold = false;
  std::uint64_t outside_since = 0;
};

}  // namespace tavik_core
