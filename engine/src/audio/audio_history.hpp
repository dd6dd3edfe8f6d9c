#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "audio/audio_range.hpp"
#include "engine/error.hpp"

namespace tavik_core {

inline constexpr std::uint64_t kMinHistorySamples = 16'000;
inline constexpr std::uint64_t kMaxHistorySamples = 1'920'000;
inline constexpr std::size_t kMaxBlockSamples = 16'000;

inline constexpr EngineError kInvalidCapacity{"invalid_capacity", "Audio history must hold 1 to 120 seconds"};
inline constexpr EngineError kAudioDiscontinuity{"audio_discontinuity",
                                                 "Input does not continue the source timeline"};
inline constexpr EngineError kInvalidAudio{"invalid_audio", "Expected 1..16000 finite mono Float32 samples"};
inline constexpr EngineError kClockOverflow{"clock_overflow", "Audio clock overflow"};
inline constexpr EngineError kAudioUnavailable{"audio_unavailable",
                                               "Requested audio has not arrived or left bounded history"};

// A bounded ring of mono samples addressed by absolute positions on one source's timeline.
// Storage for the whole capacity is allocated once; appends never allocate.
class AudioHistory {
 public:
  static Result<AudioHistory> create(std::uint64_t capacity);

  AudioHistory(AudioHistory&&) noexcept = default;
  AudioHistory& operator=(AudioHistory&&) noexcept = default;

  // Appends a block that must start exactly at end().
  Result<void> append(std::uint64_t start, std::span<const float> samples);

  // Copies the samples of [start, end) into `out`, which must hold end - start samples.
  Result<void> read_into(std::uint64_t start, std::uint64_t end, float* out) const;

  std::uint64_t capacity() const { return capacity_; }
  std::uint64_t held() const { return held_; }
  // One past the newest sample pushed.
  std::uint64_t end() const { return end_; }
  // The first retained sample.
  std::uint64_t window_start() const { return end_ - held_; }
  AudioRange window() const { return {window_start(), end_}; }

 private:
  explicit AudioHistory(std::uint64_t capacity);

  std::unique_ptr<float[]> ring_;
  std::uint64_t capacity_ = 0;
  std::uint64_t head_ = 0;  // ring index of the oldest held sample
  std::uint64_t held_ = 0;
  std::uint64_t end_ = 0;
};

}  // namespace tavik_core
