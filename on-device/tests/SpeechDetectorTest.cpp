/*
 * Tests the speech detector, which gives one probability per chunk of 512 samples and can carry
 * state from call to call in a stream. Fixture tests mostly use a fake network to check stream
 * state, the prepare, warm-up and unload cycle, and failures in the middle of a call. Others check
 * the errors for a missing or damaged model file. With libtorch, the last test runs the real
 * network on synthesized speech. Calls run as tasks on a manual executor that is driven until idle
 * before the result is read.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <numeric>
#include <string>
#include <vector>

#include "Foundation/ServiceError.hpp"
#include "Vad/SpeechDetector.hpp"
#include "audio/AudioFile.h"
#include "test_support/TemporaryFolder.hpp"

namespace TavikOnDevice {
namespace {

using namespace TavikServices;
using tavik::platform::FakeVoiceActivityModel;
using tavik::platform::ManualExecutor;

class SpeechDetectorTest : public ::testing::Test {
protected:
    std::shared_ptr<ManualExecutor> loop = std::make_shared<ManualExecutor>();
    // Points at the model that the loader below hands over, without owning it. It stays null until
    // prepare() has loaded the model and must not be used after unload().
    FakeVoiceActivityModel* fake = nullptr;
    std::shared_ptr<SpeechDetector> detector = SpeechDetector::make(
        std::filesystem::path("/models/vad.onnx"),
        [this](const std::filesystem::path&) {
            auto model = std::make_unique<FakeVoiceActivityModel>();
            fake = model.get();
            return model;
        },
        SerialExecutor::over(loop));

    template <class F>
    auto run(F operation) {
        // Drives the loop until nothing is left to do, then returns the value or rethrows the
        // exception of the operation. The operations capture their own copies of the detector and
        // samples.
        auto task = spawn(loop, std::move(operation));
        loop->runUntilIdle();
        return task.result();
    }
    std::vector<float> probabilities(std::vector<float> samples, std::optional<SpeechDetector::StreamId> stream) {
        return run([d = detector, samples, stream] { return d->probabilities(samples, stream); });
    }
    template <class F>
    std::string failure(F operation) {
        try {
            run(std::move(operation));
        } catch (const ServiceError& error) {
            return error.code() + ": " + error.message();
        }
        return "none";
    }
};

std::vector<float> ramp(std::size_t count, float scale) {
    std::vector<float> samples(count);
    // The pattern repeats every 97 samples, which does not divide 512, so neighbouring chunks
    // differ: the second starts at step 27 (512 - 5 * 97).
    for (std::size_t i = 0; i < count; ++i) samples[i] = scale * static_cast<float>((i % 97) - 48) / 48.0f;
    return samples;
}

TEST_F(SpeechDetectorTest, StreamsCarryTheirOwnState) {
    run([d = detector] { return d->prepare(); });
    const auto audio = ramp(1024, 0.05f);
    const std::vector<float> first(audio.begin(), audio.begin() + 512), second(audio.begin() + 512, audio.end());
    // The reference result: within one call the state passes from the first chunk to the second
    // even without a stream.
    const auto whole = probabilities(audio, std::nullopt);
    ASSERT_EQ(whole.size(), 2u);

    const auto a = SpeechDetector::newStream(), b = SpeechDetector::newStream();
    EXPECT_EQ(probabilities(first, a)[0], whole[0]);
    // Another stream in between does not disturb the first.
    probabilities(ramp(512, 0.5f), b);
    EXPECT_EQ(probabilities(second, a)[0], whole[1]);
    // Without a stream every call starts afresh; after forget, so does the stream.
    EXPECT_NE(probabilities(second, std::nullopt)[0], whole[1]);
    run([d = detector, a] { return d->forget(a); });
    EXPECT_EQ(probabilities(first, a)[0], whole[0]);
}

TEST_F(SpeechDetectorTest, LifecycleAndErrors) {
    // Even an empty request fails before prepare(), so the missing model is reported ahead of any
    // look at the samples.
    EXPECT_EQ(failure([d = detector] { return d->probabilities({}, std::nullopt); }),
              "model_missing: VAD was not prepared");
    run([d = detector] { return d->warmUp(); }); // nothing to warm yet
    run([d = detector] { return d->prepare(); });
    ASSERT_NE(fake, nullptr);
    // Loading alone evaluates nothing. The first warmUp() makes the one evaluation and the second
    // adds none.
    EXPECT_EQ(fake->evaluations, 0);
    run([d = detector] { return d->warmUp(); });
    run([d = detector] { return d->warmUp(); });
    EXPECT_EQ(fake->evaluations, 1);
    // One sample more than a chunk: the call is refused, not rounded down or padded.
    EXPECT_EQ(failure([d = detector] { return d->probabilities(std::vector<float>(513), std::nullopt); }),
              "invalid_audio: Voice detection takes whole chunks of 512 samples");
    run([d = detector] { return d->unload(); });
    EXPECT_EQ(failure([d = detector] { return d->probabilities(std::vector<float>(512), std::nullopt); }),
              "model_missing: VAD was not prepared");
}

// A missing model file says how to get one, and is no model that is not ready yet.
TEST_F(SpeechDetectorTest, AMissingModelSaysWhereItComesFrom) {
    // Made once, without a path or a loader, while the variable changes in the loop. The errors
    // differ per round, so prepare() looks at the variable when it is called.
    auto missing = SpeechDetector::make(std::nullopt, {}, SerialExecutor::over(loop));
    const char* configured = std::getenv("TAVIK_VAD_MODEL");
    // Copied at once, because changing the environment may invalidate the pointer from getenv().
    // Later the pointer serves only to tell whether the variable was set.
    const std::string saved = configured ? configured : "";
    // An empty name stands for the variable being unset, where the error names the default file;
    // otherwise it names the configured path.
    for (const std::string named : {"", "/nowhere/vad.onnx"}) {
        if (named.empty()) ::unsetenv("TAVIK_VAD_MODEL");
        else ::setenv("TAVIK_VAD_MODEL", named.c_str(), 1);
        try {
            run([missing] { return missing->prepare(); });
            ADD_FAILURE() << "prepared";
        } catch (const ServiceError& error) {
            // These are EXPECT and not ASSERT checks, because an early return would leave the
            // changed variable in place for later tests.
            EXPECT_EQ(error.code(), "model_missing");
            EXPECT_EQ(error.reason(), "vad_model_missing");
            EXPECT_EQ(error.arguments()->at("file"), named.empty() ? "silero_vad_v5.onnx" : named);
            EXPECT_EQ(error.message(), named.empty() ? "The voice-activity model silero_vad_v5.onnx is missing: scripts/setup "
                                                       "fetches it, or TAVIK_VAD_MODEL names another copy"
                                                     : "The voice-activity model that TAVIK_VAD_MODEL names, /nowhere/vad.onnx, "
                                                       "is not a file: name a copy of silero_vad_v5.onnx there, or unset it to "
                                                       "use the one scripts/setup fetches");
        }
    }
    if (configured) ::setenv("TAVIK_VAD_MODEL", saved.c_str(), 1);
    else ::unsetenv("TAVIK_VAD_MODEL");
}

// A file the network cannot be read from (empty, cut short) is damaged, named, with the same fix.
TEST_F(SpeechDetectorTest, AModelFileThatDoesNotLoadIsDamaged) {
    const auto loader = torchVoiceActivityLoader();
    const auto shipped = SpeechDetector::shippedModel();
    // Without libtorch or the network file there is nothing to damage, so the test is skipped.
    if (!loader || !shipped) GTEST_SKIP() << "no libtorch or no voice detector's network file";
    const tavik::test_support::TemporaryFolder folder("vad-damaged");
    std::string whole;
    {
        std::ifstream in(*shipped, std::ios::binary);
        whole.assign(std::istreambuf_iterator<char>(in), {});
    }
    // An empty file and the first half of the real one: both exist, so the error must be about
    // damage and not about absence.
    for (const std::string& bytes : {std::string(), whole.substr(0, whole.size() / 2)}) {
        const auto file = folder.path() / "vad.onnx";
        // The temporary stream is closed at the end of this statement, so the bytes are written
        // out before the detector opens the file. The second round overwrites the first.
        std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
        auto damaged = SpeechDetector::make(file, loader, SerialExecutor::over(loop));
        try {
            run([damaged] { return damaged->prepare(); });
            ADD_FAILURE() << "prepared";
        } catch (const ServiceError& error) {
            EXPECT_EQ(error.code(), "model_incomplete");
            EXPECT_EQ(error.reason(), "vad_model_damaged");
            EXPECT_EQ(error.arguments()->at("file"), file.string());
            EXPECT_NE(error.message().find("scripts/setup"), std::string::npos) << error.message();
        }
    }
}

TEST_F(SpeechDetectorTest, FailedCallKeepsTheStreamState) {
    run([d = detector] { return d->prepare(); });
    const auto stream = SpeechDetector::newStream();
    const auto before = probabilities(ramp(512, 0.2f), stream);
    // Set relative to the evaluations made so far: one more succeeds, the following one fails. The
    // first chunk has then already advanced the state, and that progress must be discarded with
    // the call.
    fake->failAfter = fake->evaluations + 1; // the second chunk of the next call fails
    EXPECT_ANY_THROW(probabilities(ramp(1024, 0.3f), stream));
    fake->failAfter = -1;
    // The stream continues from where the first call left it.
    const auto reference = SpeechDetector::newStream();
    // The reference stream hears only the call that succeeded. Equal answers to the same next
    // chunk show that the failed call left no trace.
    probabilities(ramp(512, 0.2f), reference);
    EXPECT_EQ(probabilities(ramp(512, 0.3f), stream), probabilities(ramp(512, 0.3f), reference));
}

#ifdef TAVIK_ON_DEVICE_HAS_TORCH
// The real network on speech the test makes: one second of silence, a spoken sentence, one more second.
std::vector<float> spokenSentence(const std::filesystem::path& folder) {
    const auto raw = folder / "raw.wav", speech = folder / "speech.wav";
    // The synthesizer writes at its own rate, so sox converts to 16 kHz mono and adds a second of
    // silence at both ends. The loops in the test below rely on that padding.
    const std::string make = "espeak-ng -w '" + raw.string() + "' 'The weather is lovely today, and the birds are singing.' && "
                             "sox '" + raw.string() + "' -r 16000 -c 1 '" + speech.string() + "' pad 1 1";
    // Failure of either tool gives an empty result, which the length check in the test turns into
    // a failure.
    if (std::system(make.c_str()) != 0) return {};
    std::string error;
    auto reader = tavik::platform::openSoundFile(speech.string(), error);
    if (!reader) return {};
    std::vector<float> samples(static_cast<std::size_t>(reader->info().frames));
    // Shrinks to the number of frames really read; a negative count, the sign of an error, becomes
    // zero.
    samples.resize(static_cast<std::size_t>(std::max<std::int64_t>(0, reader->read(samples.data(), static_cast<std::int64_t>(samples.size()), error))));
    // Drops the incomplete last chunk, which the detector would refuse: 50,000 samples become 97
    // chunks, or 49,664.
    samples.resize(samples.size() / 512 * 512);
    return samples;
}

TEST(SpeechDetectorNetwork, TellsSpeechFromSilence) {
    const auto model = SpeechDetector::shippedModel();
    ASSERT_TRUE(model) << "the voice detector's network file is missing: run scripts/setup";
    const tavik::test_support::TemporaryFolder folder("tavik-vad");
    const auto samples = spokenSentence(folder.path());
    // Two seconds are padding, so more than three leaves over a second of speech. It also
    // guarantees that the ranges and the split at chunk 40 below stay within the audio.
    ASSERT_GT(samples.size(), 3u * 16'000);

    auto loop = std::make_shared<ManualExecutor>();
    auto detector = SpeechDetector::make(model, torchVoiceActivityLoader(), SerialExecutor::over(loop));
    auto run = [&](auto operation) {
        auto task = spawn(loop, std::move(operation));
        loop->runUntilIdle();
        return task.result();
    };
    run([detector] { return detector->prepare(); });
    run([detector] { return detector->warmUp(); });
    const auto stream = SpeechDetector::newStream();
    const auto p = run([detector, samples, stream] { return detector->probabilities(samples, stream); });
    ASSERT_EQ(p.size(), samples.size() / 512);

    // Leading and trailing silence: chunks well inside the padding.
    const std::size_t second = 16'000 / 512;
    // A second is 31 whole chunks. Stopping after chunk 26 ends the check at about 0.86 s, clear
    // of the first word.
    for (std::size_t i = 0; i + 4 < second; ++i) EXPECT_LT(p[i], 0.35f) << "chunk " << i;
    // Starts 23 chunks, about 0.74 s, before the end, which gives the probability time to fall
    // after the last word.
    for (std::size_t i = p.size() - second + 8; i < p.size(); ++i) EXPECT_LT(p[i], 0.35f) << "chunk " << i;
    // Inside speech most chunks are voiced.
    std::size_t voiced = 0, spoken = 0;
    for (std::size_t i = second + 4; i + second + 4 < p.size(); ++i, ++spoken) voiced += p[i] > 0.5f;
    // Whole-number form of "more than 70 percent": of 100 chunks, 71 must be voiced. It also fails
    // when no chunk was counted.
    EXPECT_GT(voiced * 10, spoken * 7) << voiced << " of " << spoken;

    // A second stream fed the same audio in two calls gives the same answers: state is per stream.
    const auto other = SpeechDetector::newStream();
    const std::vector<float> head(samples.begin(), samples.begin() + 512 * 40), tail(samples.begin() + 512 * 40, samples.end());
    auto first = run([detector, head, other] { return detector->probabilities(head, other); });
    // A loud call without a stream, placed between the two halves, must not change what the stream
    // remembers.
    run([detector] { return detector->probabilities(std::vector<float>(512 * 8, 0.3f), std::nullopt); });
    auto rest = run([detector, tail, other] { return detector->probabilities(tail, other); });
    first.insert(first.end(), rest.begin(), rest.end());
    ASSERT_EQ(first.size(), p.size());
    // The real network is compared with a small tolerance, where the fake is compared exactly.
    for (std::size_t i = 0; i < p.size(); ++i) EXPECT_NEAR(first[i], p[i], 1e-5f) << "chunk " << i;
}

#endif

} // namespace
} // namespace TavikOnDevice
