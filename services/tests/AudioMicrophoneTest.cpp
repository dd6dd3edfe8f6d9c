/*
 * Tests the list of input devices and the microphone source built on it, against a fake audio
 * port. The port plays the system's part: it holds the devices, the permission state and an engine
 * whose status codes a test can set, and it passes tap buffers to the running capture. Starting
 * goes through permission, device choice, input format and engine start, and each test makes one
 * of these fail or change. The outcome is then checked in the error from start() or stop(), in the
 * blocks, and in the state left on the engine.
 */
#include <gtest/gtest.h>

#include "Audio/AudioDevices.hpp"
#include "Audio/MicrophoneCapture.hpp"
#include "AudioTestSupport.hpp"
#include "audio/FakeAudioPort.h"

namespace TavikServices {
namespace {

using namespace tavik::platform;
using testing::await;
using testing::collect;
using testing::errorOf;
using testing::serviceError;

TEST(AudioDevicesTest, ListsInputsWithAReadableUID) {
    FakeAudioPort port;
    // Each entry gives the id, whether it is an input, the name and the UID. Three of the six are
    // left out: the output, the one with id 0 and the one without a UID. A missing name is no
    // reason to drop a device; it becomes "Audio device 73".
    port.devices = {{10, true, std::string("USB mic"), std::string("usb-1")},
                    {11, false, std::string("Speakers"), std::string("out-1")},
                    {0, true, std::string("ghost"), std::string("ghost")}, // never answers
                    {73, true, std::nullopt, std::string("built-in")},
                    {12, true, std::string("No uid"), std::nullopt},
                    {9, true, std::string("Line in"), std::string("line-1")}};
    auto inputs = AudioDevices::inputs(port);
    ASSERT_EQ(inputs.size(), 3u);
    EXPECT_EQ(inputs[0].id(), 10u);
    EXPECT_EQ(inputs[0].name(), "USB mic");
    EXPECT_EQ(inputs[0].uid(), "usb-1");
    EXPECT_EQ(inputs[1].name(), "Audio device 73");
    EXPECT_EQ(inputs[2].id(), 9u); // the port's order, unsorted
}

TEST(AudioDevicesTest, FailuresOfTheListItself) {
    struct Case {
        std::function<void(FakeAudioPort&)> setUp;
        std::string message;
        bool empty;
    };
    // A failed size query and a size that cannot be right give the same message, and a failed read
    // gives another. A list that reads well but holds no inputs is an empty result, not an error.
    const std::vector<Case> cases = {
        {[](FakeAudioPort& p) { p.deviceListSizeStatus = -1; }, "Cannot enumerate audio devices", false},
        {[](FakeAudioPort& p) { p.deviceListSizeOverride = 65540; }, "Cannot enumerate audio devices", false},
        {[](FakeAudioPort& p) {
             p.devices = {{1, true, std::nullopt, std::string("a")}};
             p.deviceListReadStatus = -1;
         },
         "Cannot read audio device list", false},
        {[](FakeAudioPort& p) { p.devices = {{1, false, std::nullopt, std::string("a")}}; }, "", true},
    };
    for (const auto& c : cases) {
        FakeAudioPort port;
        c.setUp(port);
        if (c.empty) {
            EXPECT_TRUE(AudioDevices::inputs(port).empty());
            continue;
        }
        auto error = serviceError(errorOf([&] { AudioDevices::inputs(port); }));
        EXPECT_EQ(error.code(), "audio_devices");
        EXPECT_EQ(error.message(), c.message);
    }
}

class AudioMicrophoneTest : public ::testing::Test {
protected:
    // All captures of one test share this port, so a status or format set for one of them still
    // applies to the next until it is changed.
    std::shared_ptr<FakeAudioPort> port = std::make_shared<FakeAudioPort>();
    ExecutorRef main = SerialExecutor::make();

    std::unique_ptr<MicrophoneCapture> capture(std::optional<std::uint32_t> device = std::nullopt) {
        return std::make_unique<MicrophoneCapture>(device, MicrophoneCapture::Options{port, main});
    }

    // Passes one interleaved buffer of constant level to the tap. The samples live only for the
    // duration of this call, so the capture has to read them before deliverTap returns.
    void deliver(std::uint32_t frames, std::int64_t time, std::uint32_t channels, double rate) {
        std::vector<float> samples(static_cast<std::size_t>(frames) * channels, 0.3f);
        AudioBuffer buffer{channels, static_cast<std::uint32_t>(samples.size() * 4), samples.data()};
        port->deliverTap(TapBuffer{SampleFormat::float32, rate, channels, AudioBufferList{1, &buffer}, time});
    }
};

TEST_F(AudioMicrophoneTest, StereoInputBecomesSixteenKilohertzBlocks) {
    port->engine.format = {44100, 2};
    auto mic = capture();
    await(mic->start());
    EXPECT_EQ(port->engine.tapFrames, 2048u);
    // Times advance by exactly one buffer, so the 20 callbacks follow each other without a gap.
    for (int i = 0; i < 20; ++i) deliver(2048, i * 2048, 2, 44100);
    await(mic->stop());
    auto blocks = collect(mic->blocks());
    // 14,861 samples are nine full blocks of 1,600 and a remainder of about 461, which stop()
    // delivers as the tenth.
    ASSERT_EQ(blocks.size(), 10u); // 40,960 frames at 44.1 kHz are about 14,861 samples at 16 kHz
    std::uint64_t next = 0;
    for (auto& block : blocks) {
        EXPECT_EQ(block.start, next);
        next = block.end();
    }
    // The resampler may round at the edges, so the total may be off by up to two samples.
    EXPECT_NEAR(static_cast<double>(next), 20 * 2048 * 16000.0 / 44100.0, 2.0);
    EXPECT_EQ(blocks[0].samples.size(), 1600u);
    EXPECT_FALSE(port->engine.running);
}

TEST_F(AudioMicrophoneTest, PermissionStates) {
    for (auto state : {MicrophoneAuthorization::denied, MicrophoneAuthorization::restricted}) {
        port->authorization = state;
        auto mic = capture();
        auto error = serviceError(errorOf([&] { await(mic->start()); }));
        EXPECT_EQ(error.code(), "microphone_permission");
        EXPECT_EQ(error.message(), "Microphone access is not authorized");
    }
    // Not yet determined and refused: the blocks stay open until stop finishes them.
    port->authorization = MicrophoneAuthorization::notDetermined;
    auto mic = capture();
    // start() waits for the answer to the permission request, so it runs on the pool while this
    // thread gives the answer.
    auto start = spawn(ThreadPool::shared().executor(), mic->start());
    ASSERT_TRUE(testing::eventually([&] { return port->accessRequested(); }));
    port->answerAccess(false);
    EXPECT_EQ(serviceError(errorOf([&] { start.get(); })).code(), "microphone_permission");
    EXPECT_FALSE(mic->blocks().isClosed());
    await(mic->stop());
    EXPECT_TRUE(collect(mic->blocks()).empty());
    // The engine must not even be created before access is granted.
    EXPECT_EQ(port->engine.engines, 0);
}

TEST_F(AudioMicrophoneTest, StopDuringThePermissionRequestCancelsTheStart) {
    port->authorization = MicrophoneAuthorization::notDetermined;
    auto mic = capture();
    auto start = spawn(ThreadPool::shared().executor(), mic->start());
    ASSERT_TRUE(testing::eventually([&] { return port->accessRequested(); }));
    // The stop comes while the request is still open. The access granted afterwards must not bring
    // the capture to life: start() ends as cancelled and no engine is created.
    await(mic->stop());
    port->answerAccess(true);
    EXPECT_TRUE(testing::isCancelledError(errorOf([&] { start.get(); })));
    EXPECT_EQ(port->engine.engines, 0);
}

TEST_F(AudioMicrophoneTest, ChosenDeviceMustBeListedAndSelectable) {
    port->devices = {{5, true, std::string("Mic"), std::string("mic-5")}};
    {
        // Only device 5 is listed, so asking for 6 fails before anything is selected.
        auto mic = capture(6);
        auto error = serviceError(errorOf([&] { await(mic->start()); }));
        EXPECT_EQ(error.code(), "microphone_device");
        EXPECT_EQ(error.message(), "Selected input device is unavailable");
        EXPECT_EQ(error.reason(), "microphone_unavailable");
        // Stopping after a failed start closes the blocks, which lets collect() reach an end
        // without an error.
        await(mic->stop());
        EXPECT_TRUE(collect(mic->blocks()).empty());
    }
    {
        // The device is listed, but the engine refuses it, which is reported with a reason of its
        // own.
        port->engine.selectStatus = -10851;
        auto mic = capture(5);
        auto error = serviceError(errorOf([&] { await(mic->start()); }));
        EXPECT_EQ(error.message(), "Cannot select the input device");
        EXPECT_EQ(error.reason(), "microphone_select_failed");
    }
    {
        // The engine state is shared with the captures above, so the refusal has to be cleared
        // first.
        port->engine.selectStatus = kAudioOK;
        auto mic = capture(5);
        await(mic->start());
        EXPECT_EQ(port->engine.selected, 5u);
        await(mic->stop());
    }
}

TEST_F(AudioMicrophoneTest, ConfigurationChangeEndsTheStreamAndStopRaisesIt) {
    auto mic = capture();
    await(mic->start());
    deliver(4800, 0, 1, 48000);
    port->changeEngineConfiguration();
    // The change of configuration ends the stream by itself, so collect() returns although stop()
    // has not been called yet.
    std::exception_ptr failure;
    collect(mic->blocks(), &failure);
    auto error = serviceError(failure);
    EXPECT_EQ(error.code(), "audio_device_changed");
    EXPECT_EQ(error.message(), "Microphone device configuration changed; restart capture");
    EXPECT_EQ(error.reason(), "microphone_changed");
    // The first stop() raises the error that ended the stream; later calls have nothing more to
    // report.
    EXPECT_EQ(serviceError(errorOf([&] { await(mic->stop()); })), error);
    await(mic->stop()); // already stopped: returns at once
}

TEST_F(AudioMicrophoneTest, LifecycleAndUnsupportedFormats) {
    auto mic = capture();
    await(mic->start());
    // A second start is refused both while the capture runs and after it was stopped, because each
    // object serves a single session.
    EXPECT_EQ(serviceError(errorOf([&] { await(mic->start()); })).code(), "capture_lifecycle");
    await(mic->stop());
    EXPECT_EQ(serviceError(errorOf([&] { await(mic->start()); })).message(),
              "Create a new microphone source for each session");

    // One format has too many channels, the other too low a rate. Both are refused by start(), and
    // the engine must not be left running.
    for (InputFormat format : {InputFormat{48000, 9}, InputFormat{7000, 1}}) {
        port->engine.format = format;
        auto other = capture();
        EXPECT_EQ(serviceError(errorOf([&] { await(other->start()); })).code(), "capture_format");
        EXPECT_FALSE(port->engine.running);
    }
}

// A format that cannot be read fails with why: the sound server cannot be asked (as the device list
// says it), or the input is out of reach; never as a format the capture cannot record.
TEST_F(AudioMicrophoneTest, AFormatThatCannotBeReadSaysWhy) {
    struct Case {
        const char* name;
        bool serverReached;
        std::string code;
        std::optional<std::string> reason;
    };
    const Case cases[] = {
        {"no sound server", false, "audio_devices", std::nullopt},
        {"the input is gone", true, "microphone_device", std::string("microphone_unavailable")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Reading the format fails in both cases. Whether the device list can still be read
        // decides what is reported: a failing list means the sound server is out of reach, a
        // working one means the input itself is gone.
        port->engine.formatStatus = -1;
        port->deviceListSizeStatus = c.serverReached ? kAudioOK : -1;
        auto mic = capture();
        const auto error = serviceError(errorOf([&] { await(mic->start()); }));
        EXPECT_EQ(error.code(), c.code);
        EXPECT_EQ(error.reason(), c.reason);
        EXPECT_FALSE(port->engine.running);
    }
}

// The tap is already in place when the engine refuses to start, so it has to be removed again and
// the engine stopped. The blocks end with the same error, so that a consumer who is already
// waiting is released.
TEST_F(AudioMicrophoneTest, EngineStartFailureTearsDownAndReachesTheConsumer) {
    port->engine.startStatus = -10875;
    auto mic = capture();
    auto error = serviceError(errorOf([&] { await(mic->start()); }));
    // The engine's status is passed on as text among the error's arguments.
    EXPECT_EQ(error.arguments()->at("status"), "-10875");
    EXPECT_FALSE(port->engine.tapInstalled);
    EXPECT_TRUE(port->engine.stopped);
    std::exception_ptr failure;
    collect(mic->blocks(), &failure);
    EXPECT_EQ(serviceError(failure), error);
}

} // namespace
} // namespace TavikServices
