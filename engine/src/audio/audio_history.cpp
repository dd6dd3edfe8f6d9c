/*
 * Keeps the newest samples of one source in a ring and drops the oldest when a new block needs
 * their room. Callers use absolute positions; end_, held_ and head_ together map these to ring
 * indexes. append checks the block fully before it changes any state, so a refused block leaves
 * the history as it was.
 */
#include "audio/audio_history.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>

namespace tavik_core {

namespace {

bool is_finite_sample(float sample) {
  // Exponent bits all ones: NaN or an infinity.
  return (std::bit_cast<std::uint32_t>(sample) & 0x7f80'0000u) != 0x7f80'0000u;
}

}  // namespace

// The array starts uninitialized; read_into's bounds keep unwritten slots out of reach.
AudioHistory::AudioHistory(std::uint64_t capacity)
    : ring_(new float[capacity]), capacity_(capacity) {}

Result<AudioHistory> AudioHistory::create(std::uint64_t capacity) {
  if (capacity < kMinHistorySamples || capacity > kMaxHistorySamples) return kInvalidCapacity;
  return AudioHistory(capacity);
}

Result<void> AudioHistory::append(std::uint64_t start, std::span<const float> samples) {
  if (start != end_) return kAudioDiscontinuity;
  const std::uint64_t count = samples.size();
  if (count == 0 || count > kMaxBlockSamples) return kInvalidAudio;
  if (!std::all_of(samples.begin(), samples.end(), is_finite_sample)) return kInvalidAudio;
  // Compares by subtraction, since start + count could itself wrap.
  if (count > std::numeric_limits<std::uint64_t>::max() - start) return kClockOverflow;

  // Blocks are never larger than the smallest capacity, so the whole block fits.
  const std::uint64_t drop = held_ + count > capacity_ ? held_ + count - capacity_ : 0;
  // With a full ring of 16,000 and head_ at 0, a block of 1600 moves head_ to 1600, and the tail
  // lands on the freed slot 0.
  head_ = (head_ + drop) % capacity_;
  held_ -= drop;

  std::uint64_t tail = (head_ + held_) % capacity_;
  const std::uint64_t first = std::min<std::uint64_t>(count, capacity_ - tail);
  std::memcpy(ring_.get() + tail, samples.data(), first * sizeof(float));
  if (first < count) std::memcpy(ring_.get(), samples.data() + first, (count - first) * sizeof(float));
  held_ += count;
  end_ = start + count;
  return ok_result();
}

Result<void> AudioHistory::read_into(std::uint64_t start, std::uint64_t end, float* out) const {
  if (start > end || end > end_ || start < window_start()) return kAudioUnavailable;
  const std::uint64_t count = end - start;
  if (count == 0) return ok_result();
  const std::uint64_t from = (head_ + (start - window_start())) % capacity_;
  // A range that crosses the ring's end takes two copies: 1600 samples from index 15,000 of 16,000
  // split into 1000 and 600.
  const std::uint64_t first = std::min<std::uint64_t>(count, capacity_ - from);
  std::memcpy(out, ring_.get() + from, first * sizeof(float));
  if (first < count) std::memcpy(out + first, ring_.get(), (count - first) * sizeof(float));
  return ok_result();
}

}  // namespace tavik_core
