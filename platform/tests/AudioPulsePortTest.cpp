// The PulseAudio port against a private server that the test starts.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "PulseServer.h"
#include "test_support/TemporaryFolder.hpp"
#include "audio/AudioPort.h"

namespace tavik::platform {
namespace {

using testing::PulseServer;
using testing::UseServer;

// A reader held up for a while gets the audio it missed on one contiguous timeline: the server
// keeps the backlog, and the wait is not taken for lost audio.
TEST(AudioPulsePortTest, AReaderHeldUpGetsTheBacklogWithoutAFalseGap) {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "not run under ThreadSanitizer";
#endif
    if (testing::shell("command -v pulseaudio >/dev/null 2>&1 && command -v pactl >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "pulseaudio or pactl is not installed";
    PulseServer server;
    if (auto why = server.start(); !why.empty()) GTEST_SKIP() << why;
    UseServer use(server);
    auto port = makePulseAudioPort();

    TapDescription description;
    description.uuid = "lost-audio";
    AudioObjectID tap = 0;
    ASSERT_EQ(port->createProcessTap(description, tap), kAudioOK);
    CaptureDeviceDescription deviceDescription;
    deviceDescription.taps.push_back({"lost-audio", true});
    AudioObjectID device = 0;
    ASSERT_EQ(port->createCaptureDevice(deviceDescription, device), kAudioOK);

    struct Seen {
        std::mutex mutex;
        std::vector<std::pair<double, std::uint32_t>> buffers; // device time, frames
    };
    auto seen = std::make_shared<Seen>();
    std::atomic<bool> stalled{false};
    IOProcID io = 0;
    ASSERT_EQ(port->createInputCallback(
                  device,
                  [seen, &stalled](const AudioBufferList& list, const AudioTimeStamp& time) {
                      const std::uint32_t frames = list.buffers[0].bytes / (list.buffers[0].channels * sizeof(float));
                      std::size_t count = 0;
                      {
                          std::lock_guard lock(seen->mutex);
                          seen->buffers.emplace_back(time.sampleTime, frames);
                          count = seen->buffers.size();
                      }
                      // Hold up the mainloop thread once, longer than the stream buffers.
                      if (count == 20 && !stalled.exchange(true)) std::this_thread::sleep_for(std::chrono::milliseconds(1500));
                  },
                  io),
              kAudioOK);
    ASSERT_EQ(port->startDevice(device, io), kAudioOK);

    // Read on well past the stall, and past the time a loss would take to be confirmed.
    auto readPastTheStall = [&] {
        std::lock_guard lock(seen->mutex);
        return seen->buffers.size() > 20 + (1.5 + 1.2) * 50;
    };
    ASSERT_TRUE(testing::waitFor(readPastTheStall, std::chrono::seconds(20)));
    std::lock_guard lock(seen->mutex);
    for (std::size_t i = 1; i < seen->buffers.size(); ++i) {
        const auto& [previous, frames] = seen->buffers[i - 1];
        ASSERT_EQ(seen->buffers[i].first, previous + frames) << "buffer " << i;
    }
    port->stopDevice(device, io);
    port->destroyInputCallback(device, io);
    port->destroyCaptureDevice(device);
    port->destroyProcessTap(tap);
}

// Starts `server` with a microphone that relays the test output; empty when it runs, otherwise why not.
std::string startWithMicrophone(PulseServer& server) {
    if (testing::shell("command -v pulseaudio >/dev/null 2>&1 && command -v pactl >/dev/null 2>&1") != 0)
        return "pulseaudio or pactl is not installed";
    if (auto why = server.start(); !why.empty()) return why;
    server.control("pactl load-module module-remap-source master=test.monitor source_name=mic");
    server.control("pactl set-default-source mic");
    return {};
}

// A client of the sound server is listed by the name it gives itself and by the program of its
// process, which is what an application tap matches streams against: paplay runs as the program pacat.
TEST(AudioPulsePortTest, ClientsAreNamedAsTheyNameThemselvesAndByTheirProgram) {
    PulseServer server;
    if (auto why = startWithMicrophone(server); !why.empty()) GTEST_SKIP() << why;
    if (testing::shell("command -v paplay >/dev/null 2>&1") != 0) GTEST_SKIP() << "paplay is not installed";
    UseServer use(server);
    auto port = makePulseAudioPort({std::chrono::milliseconds(2000)});
    const std::string pidFile = server.dir() + "/paplay.pid";
    ASSERT_EQ(testing::shell("env PULSE_SERVER=" + server.address() + " XDG_RUNTIME_DIR=" + server.dir() + " HOME=" +
                             server.dir() + " sh -c 'echo $$ > " + pidFile +
                             "; exec timeout 30 paplay --raw /dev/zero' >/dev/null 2>&1 &"),
              0);
    std::vector<SoundServerClient> clients;
    const bool listed = testing::waitFor(
        [&] {
            clients = port->soundServerClients();
            return std::any_of(clients.begin(), clients.end(), [](const SoundServerClient& c) { return c.name == "paplay"; });
        },
        std::chrono::seconds(10));
    pid_t player = 0;
    std::ifstream(pidFile) >> player;
    if (player > 0) ::kill(player, SIGTERM);
    ASSERT_TRUE(listed);
    const auto paplay = std::find_if(clients.begin(), clients.end(), [](const SoundServerClient& c) { return c.name == "paplay"; });
    EXPECT_EQ(paplay->executable, port->resolvePath("/usr/bin/paplay"));
    // This program is a client too, under its own name.
    EXPECT_TRUE(std::any_of(clients.begin(), clients.end(), [&](const SoundServerClient& c) {
        return c.name == "Tavik" && c.executable == port->ownApplicationID();
    }));
}

// A query that times out keeps the defaults the port knew: the next server event is not taken for a
// change of the default output.
TEST(AudioPulsePortTest, AFailedQueryKeepsTheKnownDefaults) {
    PulseServer server;
    if (auto why = startWithMicrophone(server); !why.empty()) GTEST_SKIP() << why;
    UseServer use(server);
    auto port = makePulseAudioPort({std::chrono::milliseconds(500)});
    std::atomic<int> outputChanges{0};
    ListenerID listener = 0;
    ASSERT_EQ(port->addListener(kAudioSystemObject, AudioProperty::defaultOutputDevice, [&] { ++outputChanges; }, listener),
              kAudioOK);
    AudioObjectID output = 0;
    ASSERT_EQ(port->defaultOutputDevice(output), kAudioOK);
    ASSERT_NE(output, 0u);

    server.pause();
    AudioObjectID unanswered = 0;
    EXPECT_NE(port->defaultOutputDevice(unanswered), kAudioOK);
    server.resume();

    // A server event that leaves the default output as it was; the next answered query comes after
    // the port has handled it.
    ASSERT_EQ(server.control("pactl set-default-source test.monitor"), 0);
    AudioObjectID after = 0;
    ASSERT_EQ(port->defaultOutputDevice(after), kAudioOK);
    EXPECT_EQ(after, output);
    EXPECT_EQ(outputChanges.load(), 0);
    port->removeListener(kAudioSystemObject, AudioProperty::defaultOutputDevice, listener);
}

// A stop while a microphone start waits on the server wakes that start at once instead of leaving
// it to the port's deadline.
TEST(AudioPulsePortTest, AStopDuringAMicrophoneStartEndsTheStart) {
    PulseServer server;
    if (auto why = startWithMicrophone(server); !why.empty()) GTEST_SKIP() << why;
    UseServer use(server);
    auto port = makePulseAudioPort({std::chrono::seconds(120)});
    auto engine = port->makeInputEngine();
    InputFormat format;
    ASSERT_EQ(engine->inputFormat(format), kAudioOK);
    ASSERT_GT(format.sampleRate, 0);

    server.pause();
    std::atomic<bool> started{false};
    std::atomic<AudioStatus> status{kAudioOK};
    std::thread starter([&] {
        std::string error;
        status = engine->start(error);
        started = true;
    });
    std::this_thread::sleep_for(std::chrono::seconds(1)); // the start now waits for its stream
    engine->stop();
    const bool ended = testing::waitFor([&] { return started.load(); }, std::chrono::seconds(30));
    server.resume();
    starter.join();
    EXPECT_TRUE(ended) << "the start still waited after the stop";
    EXPECT_NE(status.load(), kAudioOK);
}


// The one scan of the process table reports the programs that start and those that end; it needs
// no sound server.
TEST(AudioPulsePortTest, TheProcessScanReportsProgramsThatStartAndEnd) {
    UseServer none("unix:/nonexistent/tavik-no-server");
    auto port = makePulseAudioPort({std::chrono::milliseconds(500)});
    struct Seen {
        std::mutex mutex;
        std::vector<std::string> launched, terminated;
        bool has(const std::vector<std::string> Seen::*list, const std::string& program) {
            std::lock_guard lock(mutex);
            return std::find((this->*list).begin(), (this->*list).end(), program) != (this->*list).end();
        }
    };
    auto seen = std::make_shared<Seen>();
    Observation observation = port->observeApplications([seen](const ApplicationChanges& changes) {
        std::lock_guard lock(seen->mutex);
        for (const auto& program : changes.launched) seen->launched.push_back(program.id.value_or(""));
        for (const auto& program : changes.terminated) seen->terminated.push_back(program.id.value_or(""));
    });
    // A program of this test's own: other tests running beside it start and end their own sleeps.
    const tavik::test_support::TemporaryFolder folder("tavik-scan");
    const std::filesystem::path copy = folder / "tavik-scan-sleep";
    std::filesystem::copy_file("/usr/bin/sleep", copy);
    std::filesystem::permissions(copy, std::filesystem::perms::owner_all);
    const std::string program = port->resolvePath(copy.string());
    const pid_t child = ::fork();
    if (child == 0) {
        ::execl(copy.c_str(), "tavik-scan-sleep", "30", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ASSERT_GT(child, 0);
    EXPECT_TRUE(testing::waitFor([&] { return seen->has(&Seen::launched, program); }, std::chrono::seconds(10)));
    EXPECT_FALSE(seen->has(&Seen::terminated, program));
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    EXPECT_TRUE(testing::waitFor([&] { return seen->has(&Seen::terminated, program); }, std::chrono::seconds(10)));
    observation.release();
}

} // namespace
} // namespace tavik::platform
