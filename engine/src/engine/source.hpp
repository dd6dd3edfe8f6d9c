#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "audio/audio_history.hpp"
#include "audio/audio_range.hpp"
#include "caption/value_records.hpp"
#include "engine/snapshot_records.hpp"
#include "engine_replay/replay_session.hpp"
#include "engine_selection/host_selection.hpp"
#include "language/language_setup.hpp"
#include "language/locale.hpp"

namespace tavik_core {

inline constexpr std::size_t kMaxSources = 2;

// The run that starts when the current epoch's recogniser has retired (a language switch).
struct PendingRestart {
  std::string locale;
  std::string backend;  // as the command spelled it
  Backend backend_kind = Backend::soniox;
  std::uint64_t epoch = 0;
  std::uint64_t origin = 0;
};

// The last provider result applied to a source.
struct ProviderResult {
  std::uint64_t epoch = 0;
  std::uint64_t segment = 0;
  bool is_final = false;
};

// One audio input of an engine.
struct Source {
  Source(std::uint32_t id, AudioHistory audio) : id(id), audio(std::move(audio)) {}

  std::uint32_t id = 0;
  std::uint64_t epoch = 0;
  std::uint64_t session = 0;
  std::string locale;
  std::string backend;  // as the command spelled it; rules compare backend_kind
  Backend backend_kind = Backend::soniox;
  std::optional<std::string> error;
  SourceState state = SourceState::starting;
  bool auxiliary_disabled = false;
  bool diarization_disabled = false;
  bool language_detection_disabled = false;
  bool automatic = false;
  bool manual = false;
  std::optional<LanguageStatus> language_status;
  bool drain = false;
  std::uint64_t origin = 0;
  std::uint64_t last_sequence = 0;
  std::uint64_t finalized_through = 0;
  std::uint64_t committed_through = 0;
  std::uint64_t recognition_floor = 0;
  std::uint64_t verification_sequence = 0;
  std::uint64_t verified_through = 0;
  AudioHistory audio;
  std::optional<LanguageSetup> language_setup;
  std::optional<HostSelection> selection;
  std::optional<ReplaySession> replay;
  std::optional<PendingRestart> pending_restart;
  std::optional<ProviderResult> last_provider_result;
  std::vector<SpeakerSpan> speaker_history;
  std::vector<SpeakerFrame> speaker_probability_history;
  std::vector<AudioRange> speaker_coverage_history;
  std::uint64_t speaker_revision = 0;

  // Recognition results are taken while running, or while stopping with drain.
  bool accepts_results() const {
    return state == SourceState::running || (state == SourceState::stopping && drain);
  }
  // The first retained sample.
  std::uint64_t window_start() const { return audio.window_start(); }
  // One past the newest sample received.
  std::uint64_t audio_end() const { return audio.end(); }
};

// The public part of a source record.
SourceStatus source_status_of(const Source& source);

}  // namespace tavik_core
