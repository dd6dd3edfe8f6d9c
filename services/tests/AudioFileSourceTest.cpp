/*
 * Tests how an audio file is turned into 16 kHz blocks that are released at the pace of real
 * playback. The fixture gives each source a virtual clock, a manual executor and in-memory files,
 * so a test moves time with advance() and then looks at what has reached the mailbox. Reading
 * errors are expected in the block stream and again from stop(), not from start(). A separate test
 * reads a real file and compares the conversion with the output of sox.
 */
#include <gtest/gtest.h>

#include <sndfile.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "Audio/FileAudioSource.hpp"
#include "AudioTestSupport.hpp"
#include "audio/FakeAudioPort.h"
#include "test_support/TemporaryFolder.hpp"

namespace TavikServices {
namespace {

using namespace tavik::platform;
using namespace std::chrono_literals;
using testing::errorOf;
using testing::serviceError;

// A file source run by hand: its reading task runs on a manual executor and sleeps on a virtual clock.
class AudioFileSourceTest : public ::testing::Test {
protected:
    std::shared_ptr<VirtualClock> clock = std::make_shared<VirtualClock>();
    std::shared_ptr<ManualExecutor> executor = std::make_shared<ManualExecutor>();
    std::map<std::string, FakeAudioFile> files;

    std::unique_ptr<FileAudioSource> source(const std::string& path) {
        return std::make_unique<FileAudioSource>(path, FileAudioSource::Options{clock, executor, fakeAudioFileOpener(files)});
    }
    void run() { executor->runUntilIdle(); }
    // The clock moves first, so that sleeps which are now due can continue in the run that
    // follows.
    void advance(Duration by) {
        clock->advance(by);
        run();
    }
    // Runs an operation that can complete without the clock moving. One that sleeps or waits for
    // more input would still be pending after run() and fails the check.
    template <class T>
    T finish(Async<T> operation) {
        auto task = spawn(executor, std::move(operation));
        run();
        EXPECT_TRUE(task.isDone());
        return task.result();
    }
    // Takes what is queued now; stops at the end marker or an error.
    std::vector<PCMBlock> take(const Mailbox<PCMBlock>& blocks, std::exception_ptr* error = nullptr) {
        std::vector<PCMBlock> taken;
        // An open, empty mailbox ends the loop, because next() would wait there and finish() would
        // fail. A closed one is still asked, since only next() tells the end marker from an error;
        // both leave the loop.
        while (blocks.count() > 0 || blocks.isClosed()) {
            try {
                auto block = finish(blocks.next());
                if (!block) break;
                taken.push_back(std::move(*block));
            } catch (...) {
                if (error) *error = std::current_exception();
                break;
            }
        }
        return taken;
    }
    // Builds a sine of amplitude 0.5 whose declared length matches its samples. Tests that need a
    // mismatch or a read error change the returned file.
    static FakeAudioFile mono(double rate, std::int64_t frames) {
        FakeAudioFile file;
        file.sampleRate = rate;
        file.declaredFrames = frames;
        for (std::int64_t i = 0; i < frames; ++i) file.interleaved.push_back(std::sin(static_cast<float>(i) * 0.01f) * 0.5f);
        return file;
    }
};

// 4,096 frames at 16 kHz last 256 ms. They make two blocks of 1,600 samples and a remainder of
// 896, each released when its last sample would have been played: at 100, 200 and 256 ms.
TEST_F(AudioFileSourceTest, SixteenKilohertzFileIsReleasedInRealTime) {
    files["a.wav"] = mono(16000, 4096);
    auto src = source("a.wav");
    finish(src->start());
    struct Step {
        Duration at;
        std::uint64_t start;
        std::size_t size;
    };
    Duration now{0};
    for (const Step& step : {Step{100ms, 0, 1600}, Step{200ms, 1600, 1600}, Step{256ms, 3200, 896}}) {
        // Stops 1 ms short of the due time to prove that nothing comes early. For the second step
        // that is 200 - 100 - 1 = 99 ms, and the last millisecond follows below.
        advance(step.at - now - 1ms);
        EXPECT_EQ(src->blocks().count(), 0) << "released early";
        advance(1ms);
        now = step.at;
        ASSERT_EQ(src->blocks().count(), 1);
        auto block = finish(src->blocks().next());
        ASSERT_TRUE(block);
        EXPECT_EQ(block->start, step.start);
        EXPECT_EQ(block->samples.size(), step.size);
    }
    EXPECT_FALSE(finish(src->blocks().next()).has_value()); // end marker
    finish(src->stop());
}

TEST_F(AudioFileSourceTest, FortyEightKilohertzSecondIsSixteenThousandContiguousSamples) {
    files["b.wav"] = mono(48000, 48000);
    auto src = source("b.wav");
    finish(src->start());
    std::vector<PCMBlock> blocks;
    // The file lasts one second, so 20 rounds of 100 ms leave ample room while still bounding the
    // loop if the stream never closes.
    for (int i = 0; i < 20 && !src->blocks().isClosed(); ++i) {
        advance(100ms);
        for (auto& b : take(src->blocks())) blocks.push_back(std::move(b));
    }
    for (auto& b : take(src->blocks())) blocks.push_back(std::move(b));
    std::uint64_t next = 0;
    for (auto& b : blocks) {
        EXPECT_EQ(b.start, next);
        EXPECT_LE(b.samples.size(), 1600u);
        // Each block must start where the previous one ended. The final value is therefore the
        // total: 48,000 frames at 48 kHz become 16,000 samples.
        next = b.end();
    }
    EXPECT_EQ(next, 16000u);
}

TEST_F(AudioFileSourceTest, EmptyFileEndsAtOnce) {
    files["empty.wav"] = mono(16000, 0);
    auto src = source("empty.wav");
    // The clock is never advanced here: with no frames to pace, the end marker must be there right
    // after the start.
    finish(src->start());
    EXPECT_FALSE(finish(src->blocks().next()).has_value());
}

TEST_F(AudioFileSourceTest, FailuresReachTheConsumerAndStop) {
    auto truncated = mono(16000, 1600);
    // Only 1,600 frames exist where 8,000 are declared, so the reader runs out of data early.
    truncated.declaredFrames = 8000;
    files["short.wav"] = truncated;
    auto unreadable = mono(16000, 1600);
    unreadable.readError = "bad block";
    files["bad.wav"] = unreadable;
    files["weird.wav"] = mono(4000, 100);
    struct Case {
        std::string path;
        std::string code;
        std::string message;
        std::optional<ServiceError::Arguments> arguments{};
    };
    // A case that names no arguments expects the error to carry none, which is why the field
    // defaults to an empty optional.
    for (const Case& c : {Case{"short.wav", "audio_truncated", "Audio file ended before its declared frame count"},
                          Case{"missing.wav", "audio_file", "missing.wav: No such file",
                               ServiceError::Arguments{{"file", "missing.wav"}, {"detail", "No such file"}}},
                          Case{"bad.wav", "audio_file", "bad.wav: bad block",
                               ServiceError::Arguments{{"file", "bad.wav"}, {"detail", "bad block"}}},
                          Case{"weird.wav", "audio_format", "Unsupported converter sample rate or channel count"}}) {
        SCOPED_TRACE(c.path);
        auto src = source(c.path);
        // start() succeeds even for the missing file; the failure shows up later, in the blocks.
        finish(src->start());
        advance(1s);
        std::exception_ptr failure;
        take(src->blocks(), &failure);
        auto error = serviceError(failure);
        EXPECT_EQ(error.code(), c.code);
        EXPECT_EQ(error.message(), c.message);
        EXPECT_EQ(error.arguments(), c.arguments);
        // stop() must raise the same error that the consumer saw, compared as a whole and not just
        // by its code.
        EXPECT_EQ(serviceError(errorOf([&] { finish(src->stop()); })), error);
    }
}

TEST_F(AudioFileSourceTest, StopEndsAfterTheCurrentBufferWithoutAnError) {
    // Ten seconds of audio, so the source is still in the middle of the file when stop is called
    // after one second.
    files["long.wav"] = mono(16000, 160000);
    auto src = source("long.wav");
    finish(src->start());
    advance(1s);
    auto stop = spawn(executor, src->stop());
    run();
    // The reader is asleep on the virtual clock, and stop waits for it. It can finish only after
    // time has moved on.
    EXPECT_FALSE(stop.isDone());
    for (int i = 0; i < 10 && !stop.isDone(); ++i) {
        // Blocks are taken in each round as well, so that a full mailbox cannot be what holds the
        // reader back.
        take(src->blocks());
        advance(100ms);
    }
    auto blocks = take(src->blocks());
    EXPECT_TRUE(stop.isDone());
    stop.result();
    EXPECT_TRUE(src->blocks().isClosed());
    EXPECT_FALSE(finish(src->blocks().next()).has_value());
}

TEST_F(AudioFileSourceTest, SlowConsumerMakesTheReaderWait) {
    // Three seconds make 30 blocks of 1,600 samples, more than the 16 places in the mailbox.
    files["c.wav"] = mono(16000, 16000 * 3);
    auto src = source("c.wav");
    finish(src->start());
    advance(3s);
    EXPECT_EQ(src->blocks().count(), 16); // full: the reader waits instead of dropping
    // Every take runs the executor, so the reader can refill the places that become free while
    // this loop is still going. The second take below collects what is left.
    auto blocks = take(src->blocks());
    advance(1ms);
    for (auto& b : take(src->blocks())) blocks.push_back(std::move(b));
    std::uint64_t next = 0; // 3 s of audio, nothing lost
    for (auto& b : blocks) {
        EXPECT_EQ(b.start, next);
        next = b.end();
    }
    EXPECT_EQ(next, 48000u);
}

TEST_F(AudioFileSourceTest, LifecycleAndStopBeforeStart) {
    files["a.wav"] = mono(16000, 10);
    {
        auto src = source("a.wav");
        finish(src->start());
        // A source serves one session only: a second start is refused while the first is still
        // going.
        EXPECT_EQ(serviceError(errorOf([&] { finish(src->start()); })).message(),
                  "Create a new source for each capture session");
        advance(1s);
        take(src->blocks());
        finish(src->stop());
    }
    {
        auto src = source("a.wav");
        // The consumer starts waiting before there is any session, so only stop() can release it.
        auto waiting = spawn(executor, src->blocks().next());
        run();
        finish(src->stop()); // a waiting consumer sees the end instead of hanging
        EXPECT_TRUE(waiting.isDone());
        EXPECT_FALSE(waiting.result().has_value());
        // Stopping uses the source up even though it was never started.
        EXPECT_EQ(serviceError(errorOf([&] { finish(src->start()); })).code(), "capture_lifecycle");
    }
}

// The 44.1 kHz stereo conversion compared with an independent resampling by sox.
TEST(AudioFileConversionTest, MatchesAnIndependentResampling) {
    if (std::system("command -v sox >/dev/null 2>&1") != 0) GTEST_SKIP() << "sox is not installed";
    const tavik::test_support::TemporaryFolder folder("tavik-audio");
    const auto& dir = folder.path();
    const auto input = dir / "tone.wav";
    const auto reference = dir / "reference.f32";
    // Makes 1.5 s of 16-bit stereo with a different tone in each channel, then has sox mix it to
    // mono at 16 kHz as raw 32-bit floats. The different tones make a wrong channel mix show up in
    // the comparison.
    const std::string make = "sox -n -r 44100 -c 2 -b 16 " + input.string() +
                             " synth 1.5 sine 440 sine 1250 vol 0.5 2>/dev/null && sox " + input.string() +
                             " -t f32 -r 16000 -c 1 " + reference.string() + " remix - rate -v 2>/dev/null";
    ASSERT_EQ(std::system(make.c_str()), 0);

    std::ifstream in(reference, std::ios::binary);
    // The raw file has no header, so its size divided by the size of a float is the number of
    // samples.
    std::vector<float> expected((std::filesystem::file_size(reference)) / sizeof(float));
    in.read(reinterpret_cast<char*>(expected.data()), static_cast<std::streamsize>(expected.size() * sizeof(float)));

    auto clock = std::make_shared<VirtualClock>();
    auto executor = std::make_shared<ManualExecutor>();
    // No opener is passed here, so the source reads the real file and not an in-memory one.
    FileAudioSource src(input.string(), FileAudioSource::Options{clock, executor, {}});
    spawn(executor, src.start());
    std::vector<float> actual;
    // 1.5 s at 16 kHz is 24,000 samples. The limit of 100 rounds, or 5 s of virtual time, keeps a
    // stalled source from looping forever.
    for (int i = 0; i < 100 && actual.size() < 24000; ++i) {
        clock->advance(50ms);
        executor->runUntilIdle();
        // Asking only while something is queued means that next() has a block to give, so the
        // result is used without a check for the end marker.
        while (src.blocks().count() > 0) {
            auto next = spawn(executor, src.blocks().next());
            executor->runUntilIdle();
            auto block = next.result();
            actual.insert(actual.end(), block->samples.begin(), block->samples.end());
        }
    }

    ASSERT_EQ(actual.size(), 24000u);
    // sox may write a few samples more; only the range that both signals cover is compared.
    ASSERT_GE(expected.size(), 24000u);
    double error = 0;
    double energy = 0;
    for (std::size_t i = 200; i < 23800; ++i) { // the edges depend on each resampler's filter
        error += (actual[i] - expected[i]) * (actual[i] - expected[i]);
        energy += expected[i] * expected[i];
    }
    // The root of the error energy over the signal energy: a limit of 0.01 allows a difference of
    // one percent of the reference level.
    EXPECT_LT(std::sqrt(error / energy), 0.01) << "relative RMS difference to sox";
}

} // namespace
} // namespace TavikServices
