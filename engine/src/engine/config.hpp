#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "engine/error.hpp"

namespace tavik_core {

class JsonReader;

inline constexpr EngineError kInvalidConfigJson{"invalid_config", "Invalid engine configuration JSON"};
inline constexpr EngineError kInvalidLidPolicy{"invalid_lid_policy", "Invalid LID thresholds or timing"};
inline constexpr EngineError kInvalidConfigBounds{"invalid_config",
                                                  "Invalid buffer, retention, or queue bounds"};

// Thresholds of acoustic language identification.
struct LidPolicy {
  double min_probability = 0.85;
  double min_margin = 0.2;
  std::uint32_t confirmations = 2;
  std::uint64_t hop_samples = 24000;
  std::uint64_t min_residence_samples = 64000;
  std::uint64_t max_age_samples = 32000;
  std::uint64_t min_speech_samples = 19200;
  double min_speech_fraction = 0.5;

  friend bool operator==(const LidPolicy&, const LidPolicy&) = default;

  // The policy bounds; kInvalidLidPolicy when any is broken.
  Result<void> validate() const;
};

// The engine's configuration, fixed at creation (only `target` changes later).
struct Config {
  std::uint64_t history_seconds = 15;
  std::uint64_t commit_delay_samples = 96000;
  std::uint64_t max_segments = 512;
  std::uint64_t visible_segments = 16;
  std::uint64_t translation_queue = 64;
  std::optional<std::string> target = std::string("zh-CN");
  std::uint64_t context_sentences = 3;
  bool previews = true;
  LidPolicy lid;
  bool reuse_translation_previews = false;
  std::optional<std::uint64_t> translation_preview_max_chars;
  bool incremental_translation = false;
  std::uint64_t translation_chunk_chars = 96;

  friend bool operator==(const Config&, const Config&) = default;

  // Every key at its default.
  static Config defaults() { return Config{}; }

  // Validates the bounds (policy first) and normalises `target`.
  Result<Config> validated() const&;
  Result<Config> validated() &&;
};

// Reads a configuration document; missing keys take their defaults. Every failure is
// kInvalidConfigJson. Does not validate.
Result<Config> read_config(std::string_view json);

// Reads and validates: the full creation path.
Result<Config> parse_config(std::string_view json);

bool read_field(JsonReader& reader, LidPolicy& out);

}  // namespace tavik_core
