/*
 * Tests the step between a device's audio callbacks and the mailbox of 16 kHz mono blocks. Buffers
 * go in through receive() with an optional time counted in device frames. They are checked for
 * format, finite samples and gaps in time, then converted and cut into blocks of 1,600 samples.
 * finish() delivers the remainder and closes the stream, while the first fault ends it with an
 * error that both the consumer and finish() get. Since blocks arrive asynchronously, tests wait
 * through await, collect or eventually.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <numeric>

#include "Audio/AudioIngress.hpp"
#include "AudioTestSupport.hpp"

namespace TavikServices {
namespace {

using namespace tavik::platform;
using testing::await;
using testing::collect;
using testing::errorOf;
using testing::serviceError;

// Feeds interleaved float callbacks to an ingress.
struct Feeder {
    std::shared_ptr<AudioIngress> ingress;
    std::uint32_t channels;
    std::vector<float> samples;

    // Sends one interleaved buffer: 512 stereo frames are 1,024 floats, or 4,096 bytes. The time
    // is that of the first frame; an empty one stands for a callback without a timestamp.
    void callback(std::uint32_t frames, std::optional<std::int64_t> time, float value = 0.1f) {
        samples.assign(static_cast<std::size_t>(frames) * channels, value);
        AudioBuffer buffer{channels, static_cast<std::uint32_t>(samples.size() * sizeof(float)), samples.data()};
        ingress->receive(AudioBufferList{1, &buffer}, time);
    }
};

TEST(AudioIngressTest, StereoDeviceGivesContiguousBlocksAndARemainderOnFinish) {
    Mailbox<PCMBlock> blocks(64);
    auto ingress = AudioIngress::make(2, blocks, 48000);
    Feeder feeder{ingress, 2, {}};
    // 30 callbacks of 512 frames = 15,360 device frames = 5,120 samples at 16 kHz.
    for (int i = 0; i < 30; ++i) feeder.callback(512, i * 512);
    // finish() pushes out what does not fill a block: 5,120 samples are three blocks of 1,600 and
    // a last one of 320.
    await(ingress->finish());
    auto received = collect(blocks);
    ASSERT_EQ(received.size(), 4u);
    std::uint64_t next = 0;
    for (std::size_t i = 0; i < received.size(); ++i) {
        EXPECT_EQ(received[i].start, next);
        EXPECT_EQ(received[i].samples.size(), i < 3 ? 1600u : 320u);
        next = received[i].end();
    }
    // Looks at the middle of the second block, away from the start of the conversion, where a
    // constant input must come out at the same level.
    EXPECT_NEAR(received[1].samples[800], 0.1f, 1e-3);
    // A second finish after a clean end returns normally.
    await(ingress->finish());
}

// The first callback ends at 1000 + 512 = 1512, and 1514 is only two frames off. The expectation
// then follows the actual time, 1514 + 512 = 2026, so 2029 is three frames off and fails. Three
// frames at 48 kHz are 0.0625 ms.
TEST(AudioIngressTest, TimestampGapEndsTheStreamWithItsDetails) {
    Mailbox<PCMBlock> blocks(32);
    auto ingress = AudioIngress::make(1, blocks, 48000);
    Feeder feeder{ingress, 1, {}};
    feeder.callback(512, 1000);
    feeder.callback(512, 1514); // within two frames: accepted, expectation 2,026
    feeder.callback(512, 2029);
    std::exception_ptr failure;
    collect(blocks, &failure);
    auto error = serviceError(failure);
    EXPECT_EQ(error.code(), "capture_discontinuity");
    EXPECT_EQ(error.reason(), "capture_timestamp_gap");
    EXPECT_EQ(error.message(), "Capture stopped: input timestamp gap (expected=2026 actual=2029 delta_ms=0.0625 "
                               "frames=512 rate=48000.0 missing_timestamps=0)");
    EXPECT_EQ(serviceError(errorOf([&] { await(ingress->finish()); })), error);
}

// Callbacks without a time still count their frames. The expectation goes 100, 200, 300, is
// confirmed by the timed one, and reaches 500 after one more untimed callback. A time of 900 is
// then 400 frames late, or 25 ms at 16 kHz. The count of missing timestamps starts again at each
// timed callback, hence 1 and not 3.
TEST(AudioIngressTest, UntimedCallbacksAdvanceTheExpectation) {
    Mailbox<PCMBlock> blocks(32);
    auto ingress = AudioIngress::make(1, blocks, 16000);
    Feeder feeder{ingress, 1, {}};
    feeder.callback(100, 0);
    feeder.callback(100, std::nullopt);
    feeder.callback(100, std::nullopt);
    feeder.callback(100, 300); // matches: accepted
    feeder.callback(100, std::nullopt);
    feeder.callback(100, 900); // gap, with one untimed callback since the last timed one
    std::exception_ptr failure;
    collect(blocks, &failure);
    EXPECT_EQ(serviceError(failure).message(),
              "Capture stopped: input timestamp gap (expected=500 actual=900 delta_ms=25.0 frames=100 rate=16000.0 "
              "missing_timestamps=1)");
}

TEST(AudioIngressTest, FaultsEndTheStreamWithTheirReason) {
    struct Case {
        const char* name;
        std::function<void(AudioIngress&)> feed;
        std::string reason;
        std::string detail;
    };
    // Eight floats are 32 bytes, or four stereo frames; the cases share them because only the
    // description of the buffer is wrong.
    std::vector<float> two(8, 0.0f);
    const std::vector<Case> cases = {
        {"non-finite sample",
         [&](AudioIngress& in) {
             // Two stereo frames in 16 bytes; one NaN among them is enough to end the stream.
             std::vector<float> s{0.1f, std::nanf(""), 0.2f, 0.3f};
             AudioBuffer b{2, 16, s.data()};
             in.receive(AudioBufferList{1, &b}, 0);
         },
         "capture_overflow", "audio ring overflow or non-finite PCM"},
        {"buffer of another rate",
         [&](AudioIngress& in) {
             AudioBuffer b{2, 32, two.data()};
             // A TapBuffer carries its own format, which must match the 48 kHz stereo floats the
             // ingress was made for.
             in.receive(TapBuffer{SampleFormat::float32, 44100, 2, AudioBufferList{1, &b}, 0});
         },
         "capture_format_changed", "audio format changed"},
        {"buffer of 16-bit samples",
         [&](AudioIngress& in) {
             // The bytes are the same as above; only the declared sample type differs.
             AudioBuffer b{2, 32, two.data()};
             in.receive(TapBuffer{SampleFormat::int16, 48000, 2, AudioBufferList{1, &b}, 0});
         },
         "capture_format_changed", "audio format changed"},
        {"channels that do not add up",
         [&](AudioIngress& in) {
             // A single one-channel buffer for an ingress that expects two channels in total.
             AudioBuffer b{1, 16, two.data()};
             in.receive(AudioBufferList{1, &b}, 0);
         },
         "capture_format_changed", "audio format changed"},
        {"time that overflows",
         [&](AudioIngress& in) {
             AudioBuffer b{2, 32, two.data()};
             // Adding the four frames of this buffer to the start time would pass the largest
             // 64-bit value, so it is reported before any comparison of times.
             in.receive(AudioBufferList{1, &b}, std::numeric_limits<std::int64_t>::max() - 1);
         },
         "capture_timestamp_gap", "input timestamp overflow"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case needs a new mailbox and ingress, because a fault ends the stream for good.
        Mailbox<PCMBlock> blocks(32);
        auto ingress = AudioIngress::make(2, blocks, 48000);
        c.feed(*ingress);
        std::exception_ptr failure;
        collect(blocks, &failure);
        auto error = serviceError(failure);
        EXPECT_EQ(error.code(), "capture_discontinuity");
        EXPECT_EQ(error.reason(), c.reason);
        EXPECT_EQ(error.message(), "Capture stopped: " + c.detail);
    }
}

// One buffer per channel instead of interleaved samples: 1,600 floats are 6,400 bytes each, and
// the mean of 0.2 and 0.6 is 0.4. At 16 kHz the rate stays as it is, so exactly one block comes
// out.
TEST(AudioIngressTest, SplitChannelBuffersAreMixedToTheirMean) {
    Mailbox<PCMBlock> blocks(32);
    auto ingress = AudioIngress::make(2, blocks, 16000);
    std::vector<float> left(1600, 0.2f), right(1600, 0.6f);
    AudioBuffer buffers[2] = {{1, 6400, left.data()}, {1, 6400, right.data()}};
    ingress->receive(AudioBufferList{2, buffers}, 0);
    await(ingress->finish());
    auto received = collect(blocks);
    ASSERT_EQ(received.size(), 1u);
    EXPECT_FLOAT_EQ(received[0].samples[10], 0.4f);
}

TEST(AudioIngressTest, FullMailboxEndsTheStreamAndDropsWhatWasQueued) {
    Mailbox<PCMBlock> blocks(32);
    auto ingress = AudioIngress::make(1, blocks, 16000);
    Feeder feeder{ingress, 1, {}};
    for (int i = 0; i < 32; ++i) {
        feeder.callback(1600, i * 1600);
        // Blocks reach the mailbox some time after receive() returns. Waiting for each one makes
        // sure that the mailbox holds exactly 32 before the next callback.
        ASSERT_TRUE(testing::eventually([&] { return blocks.count() == i + 1; }));
    }
    feeder.callback(1600, 32 * 1600); // the 33rd block finds no room
    ASSERT_TRUE(testing::eventually([&] { return blocks.isClosed(); }));
    std::exception_ptr failure;
    // The 32 blocks already queued are given up: the consumer gets the error at once and no audio
    // before it.
    auto received = collect(blocks, &failure);
    EXPECT_TRUE(received.empty());
    auto error = serviceError(failure);
    EXPECT_EQ(error.code(), "capture_queue_full");
    EXPECT_EQ(error.message(), "Converted audio queue is full");
    EXPECT_EQ(error.arguments(), (ServiceError::Arguments{{"queued", "32"}, {"capacity", "32"}}));
}

TEST(AudioIngressTest, FailEndsTheStreamOnceAndNotAfterACleanEnd) {
    const ServiceError changed("audio_device_changed", "changed", std::string("microphone_changed"));
    {
        Mailbox<PCMBlock> blocks(32);
        auto ingress = AudioIngress::make(1, blocks, 16000);
        ingress->fail(changed);
        // Only the first failure is kept; this second one must leave no trace in finish() or in
        // the blocks.
        ingress->fail(ServiceError("other", "other"));
        EXPECT_EQ(serviceError(errorOf([&] { await(ingress->finish()); })), changed);
        std::exception_ptr failure;
        collect(blocks, &failure);
        EXPECT_EQ(serviceError(failure), changed);
    }
    {
        Mailbox<PCMBlock> blocks(32);
        auto ingress = AudioIngress::make(1, blocks, 16000);
        await(ingress->finish());
        // After a clean finish a late failure is ignored, so neither the second finish() nor the
        // consumer sees it.
        ingress->fail(changed);
        await(ingress->finish());
        EXPECT_TRUE(collect(blocks).empty());
    }
}

TEST(AudioIngressTest, RejectsUnsupportedDeviceFormats) {
    // Each pair breaks one limit: a rate too low, a rate too high, too many channels and no
    // channels.
    for (auto [channels, rate] : {std::pair{1, 7999.0}, std::pair{1, 192001.0}, std::pair{9, 48000.0}, std::pair{0, 48000.0}}) {
        auto error = serviceError(errorOf([&] { AudioIngress::make(channels, Mailbox<PCMBlock>(32), rate); }));
        EXPECT_EQ(error.code(), "capture_format");
        EXPECT_EQ(error.message(), "Unsupported capture sample rate or channel count");
    }
}

// The gap messages print their rate and delta in this form, so a whole number keeps its ".0" and
// no digits are lost or added.
TEST(AudioIngressTest, FormatsDoublesInShortestFormWithAFraction) {
    EXPECT_EQ(formatDouble(0.0625), "0.0625");
    EXPECT_EQ(formatDouble(48000.0), "48000.0");
    EXPECT_EQ(formatDouble(-41.666666666666664), "-41.666666666666664");
}

} // namespace
} // namespace TavikServices
