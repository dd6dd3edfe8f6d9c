/*
 * Checks the two steps that audio samples pass between a device and the canonical format: a ring
 * that takes a batch whole or not at all, and a converter that resamples and bounds its buffers.
 * The ring tests write rising values, so a lost, repeated or reordered sample shows in a plain
 * comparison. The converter tests count output frames, or put a scripted backend in place of the
 * resampler to reach statuses on demand. A converter keeps state between calls, and its final call
 * closes it.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "Audio/PCMConverter.hpp"
#include "Audio/RealtimeFloatRing.hpp"
#include "AudioTestSupport.hpp"

namespace TavikServices {
namespace {

using testing::errorOf;
using testing::serviceError;

std::vector<float> ramp(int from, int count) {
    std::vector<float> v;
    for (int i = 0; i < count; ++i) v.push_back(static_cast<float>(from + i));
    return v;
}

// The ring asks for samples by index through the callback; the result is its verdict on the whole
// batch.
bool writeAll(RealtimeFloatRing& ring, const std::vector<float>& samples) {
    return ring.write(static_cast<std::ptrdiff_t>(samples.size()), [&](std::ptrdiff_t i) { return samples[i]; });
}

TEST(AudioRingTest, RefusesWritesWithoutRoomAndWrapsAround) {
    RealtimeFloatRing ring(4);
    ASSERT_TRUE(writeAll(ring, ramp(0, 3)));
    // Three of four cells are taken, so two values do not fit. The next write and read give 0 to
    // 3, which shows that no part of the refused batch stayed behind.
    EXPECT_FALSE(writeAll(ring, ramp(3, 2)));
    EXPECT_TRUE(writeAll(ring, ramp(3, 1)));
    EXPECT_EQ(ring.read(4), ramp(0, 4));
    EXPECT_TRUE(writeAll(ring, ramp(4, 4))); // wraps over the cells
    // The count is an upper limit: asking for 10 with four stored returns the four.
    EXPECT_EQ(ring.read(10), ramp(4, 4));
    EXPECT_FALSE(writeAll(ring, ramp(0, 5))); // more than the capacity
}

TEST(AudioRingTest, NonFiniteSamplePublishesNothing) {
    RealtimeFloatRing ring(8);
    for (float bad : {std::nanf(""), std::numeric_limits<float>::infinity()}) {
        std::vector<float> samples{1, 2, bad, 4, 5};
        // Two good samples precede the bad one, so the empty read below shows that they are
        // withheld too.
        EXPECT_FALSE(writeAll(ring, samples));
        EXPECT_TRUE(ring.read(8).empty());
    }
}

TEST(AudioRingTest, ReadOfZeroOrNegativeCountLeavesRingUnchanged) {
    RealtimeFloatRing ring(4);
    ASSERT_TRUE(writeAll(ring, ramp(0, 2)));
    EXPECT_TRUE(ring.read(0).empty());
    // The count is signed; taken as unsigned, -3 would become a huge count and drain the ring.
    EXPECT_TRUE(ring.read(-3).empty());
    EXPECT_EQ(ring.read(4), ramp(0, 2));
}

PCMFormat mono(double rate) { return PCMFormat{PCMSampleFormat::float32, rate, 1, false}; }

PCMBufferRef monoBuffer(double rate, std::uint32_t frames, float value = 0.25f) {
    auto buffer = std::make_shared<PCMBuffer>(mono(rate), frames);
    std::fill_n(buffer->floatChannelData(0), frames, value);
    // Frame length is separate from capacity and has to be set for the samples to count.
    buffer->setFrameLength(frames);
    return buffer;
}

TEST(AudioConverterTest, EqualFormatsPassTheVeryBufferThrough) {
    PCMConverter converter(canonicalFormat(), canonicalFormat());
    auto buffer = monoBuffer(16000, 100);
    auto out = converter.convert(buffer, false);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].get(), buffer.get());
    // A null buffer with true is the final call. Equal formats hold nothing back, so it yields no
    // tail.
    EXPECT_TRUE(converter.convert(nullptr, true).empty());
    EXPECT_TRUE(converter.ended());
    EXPECT_EQ(serviceError(errorOf([&] { converter.convert(buffer, false); })).code(), "converter_closed");
}

TEST(AudioConverterTest, RejectsUnsupportedFormatsAndChangedInput) {
    // NaN compares false with both limits, so a check for "too low or too high" alone would let it
    // through.
    for (auto format : {mono(7999), mono(192001), mono(std::nan("")), PCMFormat{PCMSampleFormat::float32, 48000, 9, false}}) {
        auto error = serviceError(errorOf([&] { PCMConverter(format, canonicalFormat()); }));
        EXPECT_EQ(error.code(), "audio_format");
        EXPECT_EQ(error.message(), "Unsupported converter sample rate or channel count");
    }
    PCMConverter converter(mono(48000), canonicalFormat());
    auto error = serviceError(errorOf([&] { converter.convert(monoBuffer(44100, 10), false); }));
    EXPECT_EQ(error.code(), "audio_format_changed");
    EXPECT_EQ(error.message(), "Audio device format changed; restart the source");
}

TEST(AudioConverterTest, ResamplesAndFlushesTheTailOnlyOnTheFinalCall) {
    PCMConverter converter(mono(48000), canonicalFormat());
    std::size_t frames = 0;
    // Ten buffers of 4,800 frames are 48,000 frames, one second, which must come out as 16,000 at
    // a third of the rate.
    for (int i = 0; i < 10; ++i) {
        for (auto& out : converter.convert(monoBuffer(48000, 4800), false)) frames += out->frameLength();
    }
    EXPECT_LT(frames, 16000u); // the resampler holds some back
    for (auto& out : converter.convert(nullptr, true)) frames += out->frameLength();
    EXPECT_EQ(frames, 16000u);
}

// A backend scripted to answer with fixed statuses; records the capacities it was given.
class ScriptedBackend final : public ConverterBackend {
public:
    explicit ScriptedBackend(ConverterOutputStatus status, std::uint32_t frames = 1) : status_(status), frames_(frames) {}
    ConverterOutputStatus convert(PCMBuffer& output, std::exception_ptr&, const ConverterInputBlock& input) override {
        PCMBufferRef buffer;
        // Takes input once per call, whatever status follows.
        input(buffer);
        capacities.push_back(output.frameCapacity());
        output.setFrameLength(frames_);
        return status_;
    }
    std::vector<std::uint32_t> capacities;

private:
    ConverterOutputStatus status_;
    std::uint32_t frames_;
};

TEST(AudioConverterTest, StatusProtocolFailures) {
    struct Case {
        ConverterOutputStatus status;
        std::string message;
    };
    for (const Case& c : {Case{ConverterOutputStatus::haveData, "Audio converter did not make bounded progress"},
                          Case{ConverterOutputStatus::error, "Audio conversion failed"},
                          Case{static_cast<ConverterOutputStatus>(42), "Unknown converter status"}}) {
        auto backend = std::make_unique<ScriptedBackend>(c.status);
        // The converter takes over the backend; this pointer reads its records while the converter
        // lives.
        auto* raw = backend.get();
        PCMConverter converter(mono(48000), canonicalFormat(), std::move(backend));
        auto error = serviceError(errorOf([&] { converter.convert(monoBuffer(48000, 4096), false); }));
        EXPECT_EQ(error.code(), "audio_conversion");
        EXPECT_EQ(error.message(), c.message);
        // One frame and haveData on each call would loop without end, so the converter gives up
        // after 64 calls.
        if (c.status == ConverterOutputStatus::haveData) {
            EXPECT_EQ(raw->capacities.size(), 64u);
        }
    }
}

TEST(AudioConverterTest, OutputCapacityHasHeadroomAndAFloor) {
    // inputRanDry ends each conversion after one backend call, so each convert below records one
    // capacity.
    auto backend = std::make_unique<ScriptedBackend>(ConverterOutputStatus::inputRanDry);
    auto* raw = backend.get();
    PCMConverter converter(mono(48000), canonicalFormat(), std::move(backend));
    converter.convert(monoBuffer(48000, 4096), false);  // max(1,366 + 256, 4,096)
    converter.convert(monoBuffer(48000, 48000), false); // 16,000 + 256
    EXPECT_EQ(raw->capacities, (std::vector<std::uint32_t>{4096, 16256}));
}

TEST(AudioConverterTest, CanonicalBufferAcceptsOneToSixteenThousandFiniteSamples) {
    auto buffer = PCMConverter::canonicalBuffer(std::vector<float>(16000, 0.5f));
    EXPECT_EQ(buffer->frameLength(), 16000u);
    EXPECT_EQ(buffer->format(), canonicalFormat());
    EXPECT_EQ(buffer->floatChannelData(0)[15999], 0.5f);
    // One sample too many, none at all, and a bad value in last place, which a check of the first
    // sample would miss.
    for (const auto& bad : {std::vector<float>(16001, 0.0f), std::vector<float>{},
                            std::vector<float>{0.0f, std::numeric_limits<float>::infinity()}}) {
        auto error = serviceError(errorOf([&] { PCMConverter::canonicalBuffer(bad); }));
        EXPECT_EQ(error.code(), "invalid_audio");
        EXPECT_EQ(error.message(), "Expected 1 to 16000 finite mono samples");
    }
}

} // namespace
} // namespace TavikServices
