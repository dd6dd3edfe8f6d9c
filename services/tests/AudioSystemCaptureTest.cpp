/*
 * Drives the system audio capture against a fake audio port and a virtual clock, so device events,
 * failures and timeouts happen on command. A start builds a tap, a capture device on top of it and
 * property listeners; delivered samples then come out as blocks until a stop, a failure, a device
 * change or the application's end tears the chain down. Most tests check both ends of that: the
 * error seen by the caller matches the one that ends the blocks, and the port is left without live
 * objects. Tests of overlapping calls hold the driver back with a gate or a hand-run executor.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "Audio/SystemAudioCapture.hpp"
#include "AudioTestSupport.hpp"
#include "audio/FakeAudioPort.h"

namespace TavikServices {
namespace {

using namespace tavik::platform;
using namespace std::chrono_literals;
using testing::await;
using testing::collect;
using testing::errorOf;
using testing::eventually;
using testing::serviceError;

class AudioSystemCaptureTest : public ::testing::Test {
protected:
    std::shared_ptr<FakeAudioPort> port = std::make_shared<FakeAudioPort>();
    std::shared_ptr<VirtualClock> clock = std::make_shared<VirtualClock>();
    // The driver has an executor of its own, so a port call that blocks it leaves this one free.
    ExecutorRef main = SerialExecutor::make();
    ExecutorRef driver = SerialExecutor::make();

    // Uses the port member as it is at the time of the call, so a test that replaces the port must
    // do so first.
    std::unique_ptr<SystemAudioCapture> capture(std::optional<std::string> application = std::nullopt) {
        return std::make_unique<SystemAudioCapture>(
            std::move(application), SystemAudioCapture::Options{port, main, driver, nullptr, clock});
    }
    // Passes interleaved samples as one buffer: 512 stereo frames are 1,024 floats, or 4,096
    // bytes. The samples live only until this function returns.
    void deliver(std::uint32_t frames, AudioTimeStamp time, std::uint32_t channels = 2) {
        std::vector<float> samples(static_cast<std::size_t>(frames) * channels, 0.2f);
        AudioBuffer buffer{channels, static_cast<std::uint32_t>(samples.size() * 4), samples.data()};
        port->deliverInput(AudioBufferList{1, &buffer}, time);
    }
    // Finds the tap by its description, which the other live objects lack; 0 means that there is
    // none. Its id is known only once a start has created it.
    AudioObjectID onlyTap() {
        for (auto id : port->liveObjects()) {
            if (port->tapDescription(id)) return id;
        }
        return 0;
    }
};

TEST_F(AudioSystemCaptureTest, WholeSystemCaptureBuildsTheChainAndTearsItDown) {
    auto cap = capture();
    await(cap->start());
    const AudioObjectID tap = onlyTap();
    auto description = port->tapDescription(tap);
    ASSERT_TRUE(description);
    EXPECT_EQ(description->name, "Tavik system audio");
    // With exclusive set, the list names what the tap leaves out, here the capturing program
    // itself. A capture of one application clears the flag, and the list then names what it hears.
    EXPECT_TRUE(description->exclusive);
    EXPECT_TRUE(description->isPrivate);
    EXPECT_FALSE(description->muted);
    EXPECT_EQ(description->applications, std::vector<std::string>{"/opt/tavik/bin/tavik"});
    std::optional<CaptureDeviceDescription> device;
    for (auto id : port->liveObjects()) {
        if (auto d = port->captureDeviceDescription(id)) device = d;
    }
    ASSERT_TRUE(device);
    EXPECT_EQ(device->name, "Tavik audio capture");
    ASSERT_EQ(device->taps.size(), 1u);
    // The capture device refers to the tap by this identifier; a mismatch would leave the device
    // without its source.
    EXPECT_EQ(device->taps[0].uid, description->uuid);
    EXPECT_TRUE(device->taps[0].drift);
    // One each for the default output, the tap's format and the output device's life, the three
    // changes that end a running capture.
    EXPECT_EQ(port->listenerCount(), 3u);

    // The ingress runs at the tap's 48 kHz stereo; untimed and fractional times are handled.
    deliver(512, {0, true});
    deliver(512, {-1, true});  // reaches the ingress as absent
    deliver(512, {1024.7, true}); // truncated to 1,024: contiguous
    // The false marks the time as absent, so its 0 is not taken for a jump back to the start.
    deliver(512, {0, false});
    // Stopping also hands out the samples that do not fill a block, which is why the blocks are
    // collected afterwards.
    await(cap->stop());
    auto blocks = collect(cap->blocks());
    ASSERT_EQ(blocks.size(), 1u);
    // Four deliveries of 512 frames are 2,048 at 48 kHz, or about 682.7 at 16 kHz. A time read as
    // a gap or an overlap would change the count or split the block.
    EXPECT_NEAR(static_cast<double>(blocks[0].samples.size()), 2048.0 / 3, 1.0);
    EXPECT_TRUE(port->liveObjects().empty());
    EXPECT_EQ(port->listenerCount(), 0u);
    await(cap->stop()); // a second stop does nothing
}

TEST_F(AudioSystemCaptureTest, StartFailuresTearDownAndReachTheConsumer) {
    struct Case {
        const char* name;
        std::function<void(FakeAudioPort&)> setUp;
        std::string code;
        std::string message;
        std::optional<std::string> reason;
    };
    const std::vector<Case> cases = {
        {"16-bit tap", [](FakeAudioPort& p) { p.tapFormat.isFloat = false, p.tapFormat.bitsPerChannel = 16; },
         "capture_format", "The system audio is not in a supported Float32 PCM format", std::nullopt},
        {"big-endian tap", [](FakeAudioPort& p) { p.tapFormat.bigEndian = true; }, "capture_format",
         "The system audio is not in a supported Float32 PCM format", std::nullopt},
        {"no output device", [](FakeAudioPort& p) { p.defaultOutput = 0; }, "audio_device", "No sound output device is available",
         std::string("output_unavailable")},
        {"tap refused", [](FakeAudioPort& p) { p.failures["create_tap"] = -50; }, "system_audio_capture",
         "System audio capture failed at create_tap (status -50). Check the sound source and output device, then start again", std::nullopt},
        {"permission", [](FakeAudioPort& p) { p.failures["start_device"] = kAudioPermissionDenied; },
         "system_audio_permission", "The sound server refused access to the system audio", std::nullopt},
        {"tap of 9 channels", [](FakeAudioPort& p) { p.tapFormat.channels = 9; }, "capture_format",
         "Unsupported capture sample rate or channel count", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets a fresh port, so that one case's failures and leftovers cannot reach the
        // next.
        port = std::make_shared<FakeAudioPort>();
        c.setUp(*port);
        auto cap = capture();
        auto error = serviceError(errorOf([&] { await(cap->start()); }));
        EXPECT_EQ(error.code(), c.code);
        EXPECT_EQ(error.message(), c.message);
        EXPECT_EQ(error.reason(), c.reason);
        // A consumer that only reads blocks has to learn of the failure as well, and as the same
        // error.
        std::exception_ptr failure;
        collect(cap->blocks(), &failure);
        EXPECT_EQ(serviceError(failure), error);
        // The teardown may still be running on the driver when the start has already thrown, hence
        // the wait.
        EXPECT_TRUE(eventually([&] { return port->liveObjects().empty() && port->listenerCount() == 0; }));
        // A failed start uses the capture up: another attempt is a lifecycle error, even if the
        // cause has gone.
        EXPECT_EQ(serviceError(errorOf([&] { await(cap->start()); })).code(), "capture_lifecycle");
    }
    // The operation and the status also travel apart from the message, both as text.
    EXPECT_EQ(SystemAudioDriver::statusError(-50, "create_tap").arguments(),
              (ServiceError::Arguments{{"operation", "create_tap"}, {"status", "-50"}}));
}

TEST_F(AudioSystemCaptureTest, OutputDeviceChangesEndTheStream) {
    struct Case {
        AudioObjectID object;
        AudioProperty property;
        std::string reason;
    };
    for (const Case& c : {Case{kAudioSystemObject, AudioProperty::defaultOutputDevice, "output_changed"},
                          Case{0, AudioProperty::tapFormat, "output_format_changed"},
                          Case{40, AudioProperty::deviceIsAlive, "output_state_changed"}}) {
        SCOPED_TRACE(c.reason);
        auto cap = capture();
        await(cap->start());
        // Object 0 in a case stands for the tap, whose id exists only after the start.
        port->fire(c.object == 0 ? onlyTap() : c.object, c.property);
        std::exception_ptr failure;
        collect(cap->blocks(), &failure);
        auto error = serviceError(failure);
        EXPECT_EQ(error.code(), "audio_device_changed");
        EXPECT_EQ(error.reason(), c.reason);
        // The stop reports the error that already ended the stream instead of passing for a clean
        // end.
        EXPECT_EQ(serviceError(errorOf([&] { await(cap->stop()); })), error);
        EXPECT_TRUE(port->liveObjects().empty());
    }
}

TEST_F(AudioSystemCaptureTest, TearDownReportsOnlyTheFirstFailureAndStillDestroysEverything) {
    // Both failures lie in the teardown, so the start below still succeeds.
    port->failures["stop_device"] = -1;
    port->failures["destroy_tap"] = -2;
    auto cap = capture();
    await(cap->start());
    auto error = serviceError(errorOf([&] { await(cap->stop()); }));
    // The error names the step stop_capture, not the port's own stop_device. The later failure to
    // destroy the tap is not reported, and it does not keep the remaining objects alive.
    EXPECT_EQ(error.arguments()->at("operation"), "stop_capture");
    EXPECT_TRUE(port->liveObjects().empty());
    std::exception_ptr failure;
    collect(cap->blocks(), &failure);
    EXPECT_EQ(serviceError(failure), error);
}

TEST_F(AudioSystemCaptureTest, LifecycleOfTheFront) {
    auto cap = capture();
    // A stop before any start ends the blocks without an error and uses the capture up, all
    // without touching the port.
    await(cap->stop());
    EXPECT_TRUE(collect(cap->blocks()).empty());
    EXPECT_EQ(serviceError(errorOf([&] { await(cap->start()); })).message(),
              "Create a new system audio source for each session");
    EXPECT_TRUE(port->calls().empty());

    auto twice = capture();
    await(twice->start());
    EXPECT_EQ(serviceError(errorOf([&] { await(twice->start()); })).code(), "capture_lifecycle");
    // The refused second start has left the first one running, so this stop succeeds.
    await(twice->stop());
}

// Holds the driver inside the creation of the tap until released.
struct Gate {
    std::mutex mutex;
    std::condition_variable changed;
    // Both flags are guarded by the mutex, as the driver and the test use them from different
    // threads.
    bool entered = false;
    bool open = false;
    // Sets entered before it blocks, so a test that sees it knows the driver is inside the port
    // call. The condition is checked before sleeping, so a release that came first is not missed,
    // and a gate once open stays open.
    void wait() {
        std::unique_lock lock(mutex);
        entered = true;
        changed.notify_all();
        changed.wait(lock, [&] { return open; });
    }
    bool reached() {
        std::lock_guard lock(mutex);
        return entered;
    }
    void release() {
        std::lock_guard lock(mutex);
        open = true;
        changed.notify_all();
    }
};

TEST_F(AudioSystemCaptureTest, StartIsBoundedByThirtySeconds) {
    // Shared with the hook, because the driver may still be leaving the gate when the test
    // returns.
    auto gate = std::make_shared<Gate>();
    port->beforeCreateTap = [gate] { gate->wait(); };
    auto cap = capture();
    auto start = spawn(ThreadPool::shared().executor(), cap->start());
    // Waits for the timer too: advancing the clock before it is set would move the deadline later,
    // and the start would still be pending after 30 seconds.
    ASSERT_TRUE(eventually([&] { return gate->reached() && clock->pendingTimers() == 1; }));
    // 29 seconds must leave the start pending and the thirtieth must end it, although the driver
    // is still blocked.
    clock->advance(29s);
    EXPECT_FALSE(start.isDone());
    clock->advance(1s);
    ASSERT_TRUE(eventually([&] { return start.isDone(); }));
    auto error = serviceError(errorOf([&] { start.result(); }));
    EXPECT_EQ(error.code(), "system_audio_unavailable");
    EXPECT_EQ(error.message(), "System audio connection timed out");
    EXPECT_EQ(error.reason(), "system_audio_timeout");
    std::exception_ptr failure;
    collect(cap->blocks(), &failure);
    EXPECT_EQ(serviceError(failure), error);
    gate->release(); // the driver notices and tears down what it built
    // No live objects could also mean that the driver has not built anything yet; the number of
    // calls shows that it went on after the gate.
    EXPECT_TRUE(eventually([&] { return port->calls().size() >= 2 && port->liveObjects().empty(); }));
}

TEST_F(AudioSystemCaptureTest, StopDuringStartReturnsAtOnceAndCancelsTheStart) {
    auto gate = std::make_shared<Gate>();
    port->beforeCreateTap = [gate] { gate->wait(); };
    auto cap = capture();
    auto start = spawn(ThreadPool::shared().executor(), cap->start());
    ASSERT_TRUE(eventually([&] { return gate->reached(); }));
    // The gate is released only further down, so a stop that waited for the driver would hang
    // here.
    await(cap->stop());
    ASSERT_TRUE(eventually([&] { return start.isDone(); }));
    // The start and the blocks both end as cancelled, not with a service error that would look
    // like a failed capture.
    EXPECT_TRUE(testing::isCancelledError(errorOf([&] { start.result(); })));
    std::exception_ptr failure;
    collect(cap->blocks(), &failure);
    EXPECT_TRUE(testing::isCancelledError(failure));
    gate->release();
    EXPECT_TRUE(eventually([&] { return port->liveObjects().empty(); }));
}

// --- applications ---------------------------------------------------------------------------

RunningApplication app(const std::string& exe, std::string location = "") {
    // Without a location the program's own folder is used: /opt/player/player gives /opt/player.
    if (location.empty()) location = exe.substr(0, exe.rfind('/'));
    return RunningApplication{exe, location, exe};
}

TEST(AudioApplicationTrackingTest, CollectsHelpersInsideTheInstallFolder) {
    FakeAudioPort port;
    port.applications = {app("/opt/player/player"),
                         app("/opt/player/helpers/renderer"),
                         app("/opt/player/gpu-helper"),
                         app("/opt/player-extra/player-extra"), // shares only a prefix
                         app("/usr/bin/other"),
                         RunningApplication{std::nullopt, std::string("/opt/player"), std::nullopt}};
    // The result is sorted, unlike the list above, and includes programs in subfolders. The last
    // entry lies in the right folder but has no identifier to contribute.
    EXPECT_EQ(captureBundleIdentifiers(port, std::string("/opt/player/player")),
              (std::vector<std::string>{"/opt/player/gpu-helper", "/opt/player/helpers/renderer", "/opt/player/player"}));

    // Reached through a symbolic link: both sides are compared resolved.
    port.applications = {app("/apps/current/tool", "/apps/current"), app("/apps/v2/sub/worker", "/apps/v2/sub")};
    port.links["/apps/current"] = "/apps/v2";
    // The tool's folder resolves to /apps/v2, which contains /apps/v2/sub, so the worker belongs
    // to it. The identifiers returned keep their unresolved form.
    EXPECT_EQ(captureBundleIdentifiers(port, std::string("/apps/current/tool")),
              (std::vector<std::string>{"/apps/current/tool", "/apps/v2/sub/worker"}));

    auto error = serviceError(errorOf([&] { captureBundleIdentifiers(port, std::string("/opt/none/none")); }));
    EXPECT_EQ(error.code(), "capture_application");
    EXPECT_EQ(error.message(), "The chosen application is not running; open it and start again");
    EXPECT_FALSE(error.reason()) << "not running at the start is a failure, not an end";

    // Without an application chosen the list holds the program's own identifier; when that is
    // unknown it is empty, not an error.
    port.ownID.reset();
    EXPECT_TRUE(captureBundleIdentifiers(port, std::nullopt).empty());
}

TEST_F(AudioSystemCaptureTest, ApplicationCaptureFollowsItsProcesses) {
    port->applications = {app("/opt/player/player"), app("/usr/bin/other")};
    auto cap = capture(std::string("/opt/player/player"));
    await(cap->start());
    const AudioObjectID tap = onlyTap();
    EXPECT_FALSE(port->tapDescription(tap)->exclusive);
    EXPECT_EQ(port->tapDescription(tap)->applications, std::vector<std::string>{"/opt/player/player"});
    EXPECT_EQ(port->observerCount(), 1u);

    // A process-list change without a new helper writes nothing; a new helper is added.
    port->fire(kAudioSystemObject, AudioProperty::processObjectList);
    port->terminate(app("/usr/bin/other"));
    // Expects the wait to run out: for 200 ms neither the unchanged list nor the end of an
    // unrelated program may cause a write.
    EXPECT_FALSE(eventually([&] { return port->tapWrites() > 0; }, 200ms));
    {
        // The capture is running, and its driver may read the list from another thread.
        std::lock_guard lock(port->mutex);
        port->applications.push_back(app("/opt/player/helper"));
    }
    port->fire(kAudioSystemObject, AudioProperty::processObjectList);
    ASSERT_TRUE(eventually([&] { return port->tapWrites() == 1; }));
    EXPECT_EQ(port->tapDescription(tap)->applications,
              (std::vector<std::string>{"/opt/player/helper", "/opt/player/player"}));

    // The application quits: the stream ends, as the end of what it plays.
    port->terminate(app("/opt/player/player"));
    std::exception_ptr failure;
    collect(cap->blocks(), &failure);
    EXPECT_EQ(serviceError(failure).code(), "capture_application");
    EXPECT_EQ(serviceError(failure).reason(), "application_ended");
    EXPECT_TRUE(isCapturedApplicationEnd(failure));
    // The end of the application counts as an error for the stop too, yet the observer and all
    // port objects are gone afterwards.
    EXPECT_THROW(await(cap->stop()), ServiceError);
    EXPECT_EQ(port->observerCount(), 0u);
    EXPECT_TRUE(port->liveObjects().empty());
}

// A process-list change queues an update of the driver; its owner drops the capture before the
// update runs. The queued update holds the driver (AddressSanitizer reports a use after free when
// it holds a bare pointer).
TEST_F(AudioSystemCaptureTest, AQueuedProcessUpdateKeepsTheDriverAlive) {
    // Runs tasks only when the test tells it to, which lets the capture be dropped at an exact
    // point between two of them.
    auto driverQueue = std::make_shared<ManualExecutor>();
    port->applications = {app("/opt/player/player")};
    auto cap = std::make_unique<SystemAudioCapture>(
        std::string("/opt/player/player"),
        SystemAudioCapture::Options{port, main, SerialExecutor::over(driverQueue), nullptr, clock});
    auto start = spawn(ThreadPool::shared().executor(), cap->start());
    // The start needs the driver's queue to move, so each check first runs what has been queued.
    ASSERT_TRUE(eventually([&] {
        driverQueue->runUntilIdle();
        return start.isDone();
    }));
    // Throws if the start failed, so the test does not go on with a capture that never ran.
    start.result();
    {
        std::lock_guard lock(port->mutex);
        port->applications.push_back(app("/opt/player/helper"));
    }
    port->fire(kAudioSystemObject, AudioProperty::processObjectList);
    ASSERT_TRUE(driverQueue->runOne()); // the listener's task queues the update
    ASSERT_EQ(driverQueue->pending(), 1u);
    cap.reset();
    // The write shows that the update ran to its end after the capture was gone, and was not
    // merely skipped.
    EXPECT_TRUE(eventually([&] {
        driverQueue->runUntilIdle();
        return port->tapWrites() == 1;
    }));
}

} // namespace
} // namespace TavikServices
