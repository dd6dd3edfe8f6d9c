// Every capture kind is held, started and stopped through the capture contract alone.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>

#include "Audio/FileAudioSource.hpp"
#include "Audio/MicrophoneCapture.hpp"
#include "Audio/SystemAudioCapture.hpp"
#include "AudioTestSupport.hpp"
#include "Contracts/CaptureSource.hpp"
#include "audio/FakeAudioPort.h"

namespace TavikServices {
namespace {

using namespace tavik::platform;
using testing::await;
using testing::collect;

// Goes through start, stop and blocks of each kind by way of a CaptureSource pointer only. No
// audio is delivered, so each stream must end empty, closed and without an error.
TEST(AudioCaptureSourceTest, EveryCaptureKindRunsThroughTheContract) {
    auto port = std::make_shared<FakeAudioPort>();
    auto clock = std::make_shared<VirtualClock>();
    std::map<std::string, FakeAudioFile> files;
    // The entry gets a sample rate but no samples, so the file source has nothing to deliver.
    files["silence.wav"] = FakeAudioFile{};
    files["silence.wav"].sampleRate = 16000;
    ExecutorRef main = SerialExecutor::make();
    // The factories capture by reference and build a source only when called, so port, clock, main
    // and files must outlive the loop. The kinds share one port and one clock.
    const std::map<std::string, std::function<std::unique_ptr<CaptureSource>()>> kinds = {
        {"microphone", [&] { return std::make_unique<MicrophoneCapture>(std::nullopt, MicrophoneCapture::Options{port, main}); }},
        {"system", [&] { return std::make_unique<SystemAudioCapture>(std::nullopt, SystemAudioCapture::Options{port, main, SerialExecutor::make(), nullptr, clock}); }},
        {"file", [&] { return std::make_unique<FileAudioSource>("silence.wav", FileAudioSource::Options{clock, nullptr, fakeAudioFileOpener(files)}); }},
    };
    for (const auto& [kind, make] : kinds) {
        SCOPED_TRACE(kind);
        std::unique_ptr<CaptureSource> source = make();
        await(source->start());
        await(source->stop());
        std::exception_ptr error;
        // The error is collected separately because an empty result alone would not tell a clean
        // end from a failed stream.
        EXPECT_TRUE(collect(source->blocks(), &error).empty());
        EXPECT_FALSE(error);
        EXPECT_TRUE(source->blocks().isClosed());
    }
}

} // namespace
} // namespace TavikServices
