/*
 * Tests the audio history as a sliding window of samples addressed by absolute position: which
 * capacities and blocks it accepts and what it reads back. Most blocks come from a ramp whose
 * values equal their positions, so a read from the wrong place shows up as a wrong number. Each
 * accepted block starts exactly where the one before it ended.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "audio/audio_history.hpp"

namespace tavik_core {
namespace {

// The positions used here stay below 2^24, where a float holds each integer exactly, so the tests
// can compare with ==.
std::vector<float> ramp(std::uint64_t start, std::size_t count) {
  std::vector<float> samples(count);
  for (std::size_t i = 0; i < count; ++i) samples[i] = static_cast<float>(start + i);
  return samples;
}

TEST(AudioHistoryTest, CapacityMustHoldOneTo120Seconds) {
  // One sample either side of both limits: 1 second is 16'000 samples and 120 seconds are
  // 1'920'000.
  EXPECT_EQ(AudioHistory::create(15'999).error(), kInvalidCapacity);
  EXPECT_EQ(AudioHistory::create(1'920'001).error(), kInvalidCapacity);
  EXPECT_TRUE(AudioHistory::create(16'000).ok());
  EXPECT_TRUE(AudioHistory::create(1'920'000).ok());
}

TEST(AudioHistoryTest, RefusedBlocksLeaveTheHistoryAsItWas) {
  auto history = *AudioHistory::create(160'000);
  ASSERT_TRUE(history.append(0, ramp(0, 100)).ok());
  std::vector<float> nan_last = ramp(100, 10);
  // The bad value sits in the last slot, so a check that stopped early would let it through.
  nan_last.back() = std::numeric_limits<float>::quiet_NaN();
  const struct {
    const char* name;
    std::uint64_t start;
    std::vector<float> samples;
    EngineError error;
  } cases[] = {
      {"from zero again", 0, ramp(0, 10), kAudioDiscontinuity},
      {"one sample early", 99, ramp(99, 10), kAudioDiscontinuity},
      {"one sample late", 101, ramp(101, 10), kAudioDiscontinuity},
      {"empty", 100, {}, kInvalidAudio},
      {"16,001 samples", 100, ramp(100, 16'001), kInvalidAudio},
      {"NaN last", 100, nan_last, kInvalidAudio},
      {"+infinity", 100, {std::numeric_limits<float>::infinity()}, kInvalidAudio},
      {"-infinity", 100, {-std::numeric_limits<float>::infinity()}, kInvalidAudio},
  };
  for (const auto& c : cases) {
    auto appended = history.append(c.start, c.samples);
    ASSERT_FALSE(appended.ok()) << c.name;
    EXPECT_EQ(appended.error(), c.error) << c.name;
    EXPECT_EQ(history.end(), 100u) << c.name;
    EXPECT_EQ(history.held(), 100u) << c.name;
  }
}

TEST(AudioHistoryTest, AnyFiniteValueAndBlockSizesOneTo16000AreAccepted) {
  auto history = *AudioHistory::create(160'000);
  const std::vector<float> odd = {-0.0f, std::numeric_limits<float>::denorm_min(), 5.0f, -1e30f};
  ASSERT_TRUE(history.append(0, odd).ok());
  ASSERT_TRUE(history.append(4, ramp(4, 1)).ok());
  ASSERT_TRUE(history.append(5, ramp(5, 16'000)).ok());
  EXPECT_EQ(history.end(), 16'005u);
  std::vector<float> out(4);
  ASSERT_TRUE(history.read_into(0, 4, out.data()).ok());
  // signbit is needed because -0.0f == 0.0f would hide a lost sign.
  EXPECT_TRUE(std::signbit(out[0]));
  EXPECT_EQ(out[1], std::numeric_limits<float>::denorm_min());
  EXPECT_EQ(out[3], -1e30f);
}

TEST(AudioHistoryTest, KeepsExactlyItsCapacityAsTheWindowSlides) {
  auto history = *AudioHistory::create(160'000);
  // 100 blocks of 1'700 make 170'000 samples; with room for 160'000, the first 10'000 drop out.
  for (std::uint64_t start = 0; start < 170'000; start += 1'700) ASSERT_TRUE(history.append(start, ramp(start, 1'700)).ok());
  EXPECT_EQ(history.held(), 160'000u);
  EXPECT_EQ(history.window_start(), 10'000u);
  EXPECT_EQ(history.end(), 170'000u);

  float one = -1.0f;
  EXPECT_EQ(history.read_into(9'999, 10'000, &one).error(), kAudioUnavailable);
  ASSERT_TRUE(history.read_into(10'000, 10'001, &one).ok());
  EXPECT_EQ(one, 10'000.0f);
  // The ring has wrapped: every retained position still reads back its own sample.
  std::vector<float> all(160'000);
  ASSERT_TRUE(history.read_into(10'000, 170'000, all.data()).ok());
  EXPECT_EQ(all, ramp(10'000, 160'000));

  // An empty range at the very end is readable, and with nothing to copy it takes a null pointer.
  EXPECT_TRUE(history.read_into(170'000, 170'000, nullptr).ok());
  EXPECT_EQ(history.read_into(169'000, 170'001, all.data()).error(), kAudioUnavailable);
  EXPECT_EQ(history.read_into(20'000, 19'999, all.data()).error(), kAudioUnavailable);
}

}  // namespace
}  // namespace tavik_core
