// Captures through a private PulseAudio server that the suite starts and ends itself.

#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <memory>
#include <thread>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "Audio/AudioDevices.hpp"
#include "Audio/MicrophoneCapture.hpp"
#include "Audio/SystemAudioCapture.hpp"
#include "AudioTestSupport.hpp"
#include "Contracts/CaptureSource.hpp"
#include "PulseServer.h"

namespace TavikServices {
namespace {

using namespace std::chrono_literals;
using testing::await;
using testing::errorOf;
using testing::eventually;
using testing::serviceError;
using tavik::platform::testing::PulseServer;
using tavik::platform::testing::UseServer;

namespace fs = std::filesystem;

using tavik::platform::testing::shell;

class AudioPulseTest : public ::testing::Test {
public:
    static void SetUpTestSuite() {
#if defined(__SANITIZE_THREAD__)
        skip_ = "not run under ThreadSanitizer";
        return;
#endif
        if (shell("command -v pulseaudio >/dev/null 2>&1 && command -v pactl >/dev/null 2>&1 && "
                  "command -v pacmd >/dev/null 2>&1 && command -v paplay >/dev/null 2>&1 && "
                  "command -v sox >/dev/null 2>&1") != 0) {
            skip_ = "pulseaudio, pactl, pacmd, paplay or sox is not installed";
            return;
        }
        server_ = std::make_unique<PulseServer>();
        skip_ = server_->start();
        if (!skip_.empty()) return;
        const std::string& dir = server_->dir();
        for (const char* name : {"PULSE_SERVER", "XDG_RUNTIME_DIR"}) {
            const char* value = std::getenv(name);
            saved_.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
        }
        ::setenv("XDG_RUNTIME_DIR", dir.c_str(), 1);
        ::setenv("PULSE_SERVER", server_->address().c_str(), 1);
        tone_ = dir + "/tone.wav";
        shell("sox -n -r 48000 -c 2 -b 16 " + tone_ + " synth 30 sine 440 vol 0.5 >/dev/null 2>&1");
        // A player whose program file is this suite's own, so that players of tests running at the
        // same time are other applications.
        fs::create_directories(dir + "/bin");
        player_ = dir + "/bin/paplay";
        std::error_code failed;
        fs::copy_file(fs::canonical(findProgram("paplay")), player_, failed);
        if (failed) skip_ = "cannot copy the player";
        port_ = tavik::platform::makePulseAudioPort();
    }

    static void TearDownTestSuite() {
        port_.reset();
        server_.reset();
        for (auto& [name, value] : saved_) {
            if (value) {
                ::setenv(name.c_str(), value->c_str(), 1);
            } else {
                ::unsetenv(name.c_str());
            }
        }
    }

protected:
    void SetUp() override {
        if (!skip_.empty()) GTEST_SKIP() << skip_;
        server_->control("pactl set-default-sink test");
    }
    void TearDown() override { stopPlayer(); }

    static std::string findProgram(const std::string& name) {
        const char* path = std::getenv("PATH");
        std::string folders = path ? path : "/usr/bin:/bin";
        for (std::size_t begin = 0; begin <= folders.size();) {
            std::size_t end = folders.find(':', begin);
            if (end == std::string::npos) end = folders.size();
            const fs::path candidate = fs::path(folders.substr(begin, end - begin)) / name;
            if (::access(candidate.c_str(), X_OK) == 0) return candidate;
            begin = end + 1;
        }
        return name;
    }

    // Plays the tone into the default sink of `server` (the suite's when null); the player is ended
    // by its process id.
    void startPlayer(const PulseServer* server = nullptr) {
        const std::string address = (server ? server : server_.get())->address();
        player = ::fork();
        if (player == 0) {
            ::setenv("PULSE_SERVER", address.c_str(), 1);
            ::execl(player_.c_str(), "paplay", "--latency-msec=20", tone_.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
    }
    void stopPlayer() {
        if (player > 0) {
            ::kill(player, SIGTERM);
            ::waitpid(player, nullptr, 0);
            player = 0;
        }
    }
    // The player's program file once it has replaced the forked test.
    std::string playerExecutable() {
        const std::string self = port_->resolvePath("/proc/self/exe");
        std::string executable;
        eventually([&] {
            executable = port_->resolvePath("/proc/" + std::to_string(player) + "/exe");
            return executable.rfind("/proc/", 0) != 0 && executable != self;
        });
        return executable;
    }

    // An input device that relays what is played into the test output (loaded only while needed:
    // its stream on the output's monitor slows the monitoring of single streams).
    struct RelayInput {
        explicit RelayInput(const PulseServer& server) : server(server) {
            server.control("pactl load-module module-remap-source master=test.monitor source_name=mic");
            server.control("pactl set-default-source mic");
        }
        RelayInput() : RelayInput(*server_) {}
        ~RelayInput() { server.control("pactl unload-module module-remap-source"); }
        const PulseServer& server;
    };

    // Takes `count` blocks; checks they are contiguous 16 kHz blocks; returns their RMS.
    static double takeBlocks(const Mailbox<PCMBlock>& blocks, int count, std::uint64_t& next) {
        double energy = 0;
        std::size_t samples = 0;
        for (int i = 0; i < count; ++i) {
            auto block = await(blocks.next(), 10s);
            EXPECT_TRUE(block.has_value());
            if (!block) break;
            EXPECT_EQ(block->start, next);
            EXPECT_EQ(block->samples.size(), 1600u);
            next = block->end();
            for (float s : block->samples) energy += static_cast<double>(s) * s;
            samples += block->samples.size();
        }
        return samples ? std::sqrt(energy / static_cast<double>(samples)) : 0.0;
    }

    // Reads blocks until the stream ends, each read waiting at most `limit`; the error it ended
    // with (a timeout of the read when it never ends).
    static std::exception_ptr endOf(const Mailbox<PCMBlock>& blocks, std::chrono::milliseconds limit = 10s) {
        for (int i = 0; i < 1000; ++i) {
            try {
                if (!await(blocks.next(), limit)) return nullptr;
            } catch (...) {
                return std::current_exception();
            }
        }
        return nullptr;
    }

    static inline std::string skip_;
    static inline std::unique_ptr<PulseServer> server_;
    static inline std::string tone_;
    static inline std::string player_;
    static inline std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
    static inline std::shared_ptr<tavik::platform::AudioPort> port_;
    pid_t player = 0;
};

TEST_F(AudioPulseTest, ListsInputsButNotMonitors) {
    EXPECT_TRUE(AudioDevices::inputs(*port_).empty());
    RelayInput relay;
    auto inputs = AudioDevices::inputs(*port_);
    ASSERT_EQ(inputs.size(), 1u);
    EXPECT_EQ(inputs[0].uid(), "mic");
    EXPECT_FALSE(inputs[0].name().empty());
}

TEST_F(AudioPulseTest, MicrophoneDeliversSixteenKilohertzBlocks) {
    RelayInput relay;
    startPlayer();
    const auto id = AudioDevices::inputs(*port_).at(0).id();
    for (std::optional<std::uint32_t> device : {std::optional<std::uint32_t>(), std::optional<std::uint32_t>(id)}) {
        MicrophoneCapture mic(device, MicrophoneCapture::Options{port_, nullptr});
        await(mic.start());
        std::uint64_t next = 0;
        takeBlocks(mic.blocks(), 5, next);
        EXPECT_GT(takeBlocks(mic.blocks(), 5, next), 0.1);
        await(mic.stop());
    }
}

TEST_F(AudioPulseTest, WholeSystemCaptureHearsWhatIsPlayed) {
    SystemAudioCapture capture(std::nullopt, SystemAudioCapture::Options{port_, nullptr, nullptr, nullptr, nullptr});
    await(capture.start());
    startPlayer();
    std::uint64_t next = 0;
    takeBlocks(capture.blocks(), 5, next); // the player starts up
    EXPECT_GT(takeBlocks(capture.blocks(), 5, next), 0.1);
    await(capture.stop());
}

TEST_F(AudioPulseTest, SwitchingTheDefaultOutputEndsTheSystemCapture) {
    SystemAudioCapture capture(std::nullopt, SystemAudioCapture::Options{port_, nullptr, nullptr, nullptr, nullptr});
    await(capture.start());
    std::uint64_t next = 0;
    takeBlocks(capture.blocks(), 2, next);
    server_->control("pactl set-default-sink second");
    std::exception_ptr failure;
    for (int i = 0; i < 100 && !failure; ++i) {
        try {
            await(capture.blocks().next(), 10s);
        } catch (...) {
            failure = std::current_exception();
        }
    }
    auto error = serviceError(failure);
    EXPECT_EQ(error.code(), "audio_device_changed");
    EXPECT_EQ(error.reason(), "output_changed");
    EXPECT_EQ(serviceError(errorOf([&] { await(capture.stop()); })), error);
}

TEST_F(AudioPulseTest, ApplicationCaptureFollowsThePlayerUntilItQuits) {
    startPlayer();
    const std::string executable = playerExecutable();
    ASSERT_EQ(executable, player_);
    ASSERT_TRUE(eventually([] { return server_->first("pactl list short sink-inputs") != ""; }, 10s));
    SystemAudioCapture capture(executable, SystemAudioCapture::Options{port_, nullptr, nullptr, nullptr, nullptr});
    await(capture.start());
    // A single stream's monitor starts with silence while the server sets it up.
    std::uint64_t next = 0;
    bool heard = false;
    for (int i = 0; i < 20 && !heard; ++i) heard = takeBlocks(capture.blocks(), 5, next) > 0.1;
    EXPECT_TRUE(heard);

    stopPlayer(); // the application is killed: the capture ends as when it ends by itself
    const std::exception_ptr end = endOf(capture.blocks());
    EXPECT_EQ(serviceError(end).code(), "capture_application");
    EXPECT_TRUE(isCapturedApplicationEnd(end));
    EXPECT_THROW(await(capture.stop()), ServiceError);
}

// Run by the next test in a process of its own: a call of the process's port waits on the paused
// server when the process ends.
TEST(AudioPortAtExit, ProcessEndingDuringAPortCall) {
    if (!std::getenv("TAVIK_TEST_PORT_CALL_AT_EXIT")) GTEST_SKIP() << "run by AProcessEndsWithoutWaitingForPortCallsInFlight";
    auto port = defaultAudioPort();
    std::atomic<bool> calling{false};
    spawn(audioPortCallExecutor(), [port, &calling]() -> Async<void> {
        calling = true;
        port->soundServerClients();
        co_return;
    });
    while (!calling) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::exit(0);
}

// A process that ends while the sound server does not answer ends at once: the answers of its port
// calls can no longer reach anyone. It used to wait for them up to the port's deadline, which held
// a quit of the desktop for as long as the server stalled.
TEST_F(AudioPulseTest, AProcessEndsWithoutWaitingForPortCallsInFlight) {
    server_->pause();
    char* arguments[] = {const_cast<char*>("tavik-services-tests"),
                         const_cast<char*>("--gtest_filter=AudioPortAtExit.ProcessEndingDuringAPortCall"), nullptr};
    ::setenv("TAVIK_TEST_PORT_CALL_AT_EXIT", "1", 1);
    pid_t child = 0;
    const int spawned = ::posix_spawn(&child, "/proc/self/exe", nullptr, nullptr, arguments, environ);
    ::unsetenv("TAVIK_TEST_PORT_CALL_AT_EXIT");
    ASSERT_EQ(spawned, 0);
    int status = -1;
    // The server stays paused until the process has ended: before the port's deadline (10 s), only
    // an exit that does not wait for the call ends it.
    const bool ended = tavik::platform::testing::waitFor([&] { return ::waitpid(child, &status, WNOHANG) == child; }, 8s);
    server_->resume();
    if (!ended) ::waitpid(child, &status, 0);
    EXPECT_TRUE(ended) << "the process waited for the server";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// First calls from several threads share one connection instead of dropping it under each other.
TEST_F(AudioPulseTest, FirstCallsRacingIntoAFreshPortShareOneConnection) {
    RelayInput relay;
    for (int round = 0; round < 10; ++round) {
        auto port = tavik::platform::makePulseAudioPort();
        std::atomic<int> listed{0};
        std::vector<std::thread> callers;
        for (int t = 0; t < 4; ++t) {
            callers.emplace_back([&] {
                if (AudioDevices::inputs(*port).size() == 1) ++listed;
            });
        }
        for (auto& caller : callers) caller.join();
        EXPECT_EQ(listed.load(), 4);
    }
}

// A record stream that the server ends while the capture runs ends the capture with an error.
TEST_F(AudioPulseTest, ARecordStreamKilledByTheServerEndsTheCapture) {
    for (bool application : {false, true}) {
        SCOPED_TRACE(application ? "one application" : "whole system");
        std::optional<std::string> chosen;
        if (application) {
            startPlayer();
            chosen = playerExecutable();
            ASSERT_TRUE(eventually([] { return server_->first("pactl list short sink-inputs") != ""; }, 10s));
        }
        SystemAudioCapture capture(chosen, SystemAudioCapture::Options{port_, nullptr, nullptr, nullptr, nullptr});
        await(capture.start());
        std::string output;
        ASSERT_TRUE(eventually([&] { return !(output = server_->first("pactl list short source-outputs")).empty(); }, 10s));
        std::uint64_t next = 0;
        takeBlocks(capture.blocks(), 2, next);
        ASSERT_EQ(server_->control("pacmd kill-source-output " + output.substr(0, output.find('\t'))), 0);
        auto error = serviceError(endOf(capture.blocks()));
        EXPECT_EQ(error.code(), "audio_device_changed");
        EXPECT_THROW(await(capture.stop()), ServiceError);
        stopPlayer();
    }
}

// With the server paused, every call that waits on it ends at the port's deadline, and captures
// that need nothing from the server (a stop) are not held up behind them.
TEST_F(AudioPulseTest, AStalledServerHoldsUpOnlyTheCallsThatWaitOnIt) {
    PulseServer server;
    ASSERT_EQ(server.start(), "");
    RelayInput relay(server);
    UseServer use(server);
    auto port = tavik::platform::makePulseAudioPort({std::chrono::milliseconds(1500)});
    SystemAudioCapture running(std::nullopt, SystemAudioCapture::Options{port, nullptr, nullptr, nullptr, nullptr});
    await(running.start());

    server.pause();
    SystemAudioCapture stalled(std::nullopt, SystemAudioCapture::Options{port, nullptr, nullptr, nullptr, nullptr});
    auto stalledStart = spawn(ThreadPool::shared().executor(), stalled.start());
    MicrophoneCapture microphone(std::nullopt, MicrophoneCapture::Options{port, nullptr});
    auto microphoneStart = spawn(ThreadPool::shared().executor(), microphone.start());
    std::this_thread::sleep_for(300ms); // both starts now wait on the server
    await(running.stop(), 20s);         // needs nothing from the server
    EXPECT_FALSE(stalledStart.isDone()) << "the server is still paused";

    EXPECT_EQ(serviceError(errorOf([&] { await(stalledStart.value(), 20s); })).code(), "system_audio_capture");
    serviceError(errorOf([&] { await(microphoneStart.value(), 20s); })); // an error, not a hang
    server.resume();
    await(stalled.stop(), 20s); // the failed start has abandoned it
    await(microphone.stop(), 20s);
}

// A query that the server's end cuts short is an error, not a shorter answer.
TEST_F(AudioPulseTest, AListingCutShortByTheServerGoingAwayIsAnError) {
    PulseServer server;
    ASSERT_EQ(server.start(), "");
    RelayInput relay(server);
    UseServer use(server);
    auto port = tavik::platform::makePulseAudioPort();
    ASSERT_EQ(AudioDevices::inputs(*port).size(), 1u);
    server.pause();
    std::exception_ptr failure;
    std::thread lister([&] { failure = errorOf([&] { AudioDevices::inputs(*port); }); });
    std::this_thread::sleep_for(300ms); // the listing waits on the paused server
    server.killNow();
    lister.join();
    EXPECT_EQ(serviceError(failure).code(), "audio_devices");
}

// The server dies mid-run: every capture kind ends its blocks with an error soon after. One case
// per capture kind, each with a server of its own.
class AudioPulseServerDeathTest : public AudioPulseTest, public ::testing::WithParamInterface<std::string> {};

TEST_P(AudioPulseServerDeathTest, KillingTheServerEndsTheCaptureWithAnError) {
    const std::string kind = GetParam();
    PulseServer server;
    ASSERT_EQ(server.start(), "");
    UseServer use(server);
    auto port = tavik::platform::makePulseAudioPort();
    std::unique_ptr<CaptureSource> capture;
    std::optional<RelayInput> relay;
    if (kind == "microphone") {
        relay.emplace(server);
        capture = std::make_unique<MicrophoneCapture>(std::nullopt, MicrophoneCapture::Options{port, nullptr});
    } else {
        std::optional<std::string> chosen;
        if (kind == "application") {
            startPlayer(&server);
            chosen = playerExecutable();
            ASSERT_TRUE(eventually([&] { return server.first("pactl list short sink-inputs") != ""; }, 10s));
        }
        capture = std::make_unique<SystemAudioCapture>(chosen, SystemAudioCapture::Options{port, nullptr, nullptr, nullptr, nullptr});
    }
    await(capture->start());
    std::uint64_t next = 0;
    takeBlocks(capture->blocks(), 2, next);
    server.killNow();
    auto error = endOf(capture->blocks(), 2s);
    serviceError(error); // fails the test for anything else, such as a read that timed out
    try {
        await(capture->stop(), 20s);
    } catch (const ServiceError&) {
    }
}

INSTANTIATE_TEST_SUITE_P(CaptureKinds, AudioPulseServerDeathTest,
                         ::testing::Values(std::string("microphone"), std::string("system"), std::string("application")),
                         [](const auto& info) { return info.param; });

} // namespace
} // namespace TavikServices
