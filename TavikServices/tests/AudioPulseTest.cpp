// Captures through a private PulseAudio server that the suite starts and ends itself.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "Audio/AudioDevices.hpp"
#include "Audio/MicrophoneCapture.hpp"
#include "Audio/SystemAudioCapture.hpp"
#include "AudioTestSupport.hpp"

namespace TavikServices {
namespace {

using namespace std::chrono_literals;
using testing::await;
using testing::errorOf;
using testing::eventually;
using testing::serviceError;

namespace fs = std::filesystem;

// Gives the raw status of std::system: zero means the command ran and succeeded.
int shell(const std::string& command) { return std::system(command.c_str()); }

// One server, tone file and port serve the whole suite through the static members; only the player
// belongs to a single test. When the setup cannot be completed, skip_ holds the reason and SetUp()
// skips each test with it.
class AudioPulseTest : public ::testing::Test {
public:
    static void SetUpTestSuite() {
#if defined(__SANITIZE_THREAD__)
        skip_ = "not run under ThreadSanitizer";
        return;
#endif
        // These tools are looked up before anything is created, so a machine without them leaves
        // nothing to tidy up.
        if (shell("command -v pulseaudio >/dev/null 2>&1 && command -v pactl >/dev/null 2>&1 && "
                  "command -v paplay >/dev/null 2>&1 && command -v sox >/dev/null 2>&1") != 0) {
            skip_ = "pulseaudio, pactl, paplay or sox is not installed";
            return;
        }
        char pattern[] = "/tmp/tavik-pulse-XXXXXX";
        // mkdtemp writes the final name into `pattern` itself. On failure dir_ stays empty, which
        // tells the teardown that there is no server or folder to remove.
        if (::mkdtemp(pattern) == nullptr) {
            skip_ = "cannot make a runtime folder";
            return;
        }
        dir_ = pattern;
        // Saved before the variables are replaced below. An empty optional records a variable that
        // was not set, which differs from one set to an empty string.
        for (const char* name : {"PULSE_SERVER", "XDG_RUNTIME_DIR"}) {
            const char* value = std::getenv(name);
            saved_.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
        }
        // HOME and XDG_RUNTIME_DIR keep the server's files inside dir_, and -n skips the default
        // start-up script, so only the modules named here are loaded. The idle time of -1 keeps
        // the server alive between tests, when no client is connected. The two null sinks need no
        // sound hardware, and each has a monitor source that can be recorded.
        const std::string start = "env HOME=" + dir_ + " XDG_RUNTIME_DIR=" + dir_ +
                                  " pulseaudio --daemonize=yes --exit-idle-time=-1 -n --system=false --disallow-exit "
                                  "--use-pid-file=yes --log-target=file:" + dir_ + "/server.log "
                                  "--load='module-native-protocol-unix auth-anonymous=1' "
                                  "--load='module-null-sink sink_name=test rate=48000 channels=2' "
                                  "--load='module-null-sink sink_name=second rate=48000 channels=2' >/dev/null 2>&1";
        ::setenv("XDG_RUNTIME_DIR", dir_.c_str(), 1);
        ::setenv("PULSE_SERVER", ("unix:" + dir_ + "/pulse/native").c_str(), 1);
        // A successful launch is not enough: clients need the socket to answer, so pactl is tried
        // for up to ten seconds.
        if (shell(start) != 0 || !eventually([] { return shell("pactl info >/dev/null 2>&1") == 0; }, 10s)) {
            skip_ = "no PulseAudio server could be started here";
            return;
        }
        shell("pactl set-default-sink test");
        tone_ = dir_ + "/tone.wav";
        // A sine at half volume has an RMS of about 0.5 / 1.414 = 0.35, well above the 0.1 that
        // the tests take as heard. Thirty seconds outlast the blocks a test normally reads.
        shell("sox -n -r 48000 -c 2 -b 16 " + tone_ + " synth 30 sine 440 vol 0.5 >/dev/null 2>&1");
        // Created only now, when PULSE_SERVER already names the private server.
        port_ = tavik::platform::makePulseAudioPort();
    }

    static void TearDownTestSuite() {
        // The port is released while its server still runs.
        port_.reset();
        if (!dir_.empty()) {
            std::ifstream pidFile(dir_ + "/pulse/pid");
            pid_t pid = 0;
            if (pidFile >> pid && pid > 0) {
                ::kill(pid, SIGTERM);
                // The daemon is not a child of this process, so waitpid cannot be used; signal 0
                // only asks whether the process still exists.
                eventually([pid] { return ::kill(pid, 0) != 0; }, 5s);
            }
            std::error_code ignored;
            fs::remove_all(dir_, ignored);
        }
        // Puts the environment back for other suites in this process, removing variables that were
        // unset before.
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
        // The previous test may have made "second" the default output.
        shell("pactl set-default-sink test");
    }
    void TearDown() override { stopPlayer(); }

    // Plays the tone into the default sink; the player is ended by its process id.
    void startPlayer() {
        // The child becomes paplay. If that fails, _exit leaves without running the exit handlers
        // and buffers inherited from the test process.
        player_ = ::fork();
        if (player_ == 0) {
            ::execlp("paplay", "paplay", "--latency-msec=20", tone_.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
    }
    void stopPlayer() {
        // waitpid reaps the child, and the zero written afterwards makes a second call harmless,
        // as when a test stops the player and TearDown() follows.
        if (player_ > 0) {
            ::kill(player_, SIGTERM);
            ::waitpid(player_, nullptr, 0);
            player_ = 0;
        }
    }

    // An input device that relays what is played into the test output (loaded only while needed:
    // its stream on the output's monitor slows the monitoring of single streams).
    struct RelayInput {
        // "mic" takes its sound from the monitor of "test", so a tone played there arrives as
        // microphone input. It also becomes the default source, for captures that name no device.
        RelayInput() {
            shell("pactl load-module module-remap-source master=test.monitor source_name=mic >/dev/null && "
                  "pactl set-default-source mic");
        }
        // Unloads by module name, so two relays must not be alive at the same time.
        ~RelayInput() { shell("pactl unload-module module-remap-source"); }
    };

    // Takes `count` blocks; checks they are contiguous 16 kHz blocks; returns their RMS.
    static double takeBlocks(const Mailbox<PCMBlock>& blocks, int count, std::uint64_t& next) {
        // `next` is the sample position where the coming block has to start. It is carried from
        // call to call, so a gap between two calls is found as well. Five blocks of 1600 samples
        // at 16 kHz are half a second.
        double energy = 0;
        std::size_t samples = 0;
        for (int i = 0; i < count; ++i) {
            auto block = await(blocks.next(), 10s);
            EXPECT_TRUE(block.has_value());
            // The stream has ended; the RMS then covers only the blocks received so far.
            if (!block) break;
            EXPECT_EQ(block->start, next);
            EXPECT_EQ(block->samples.size(), 1600u);
            next = block->end();
            for (float s : block->samples) energy += static_cast<double>(s) * s;
            samples += block->samples.size();
        }
        return samples ? std::sqrt(energy / static_cast<double>(samples)) : 0.0;
    }

    static inline std::string skip_;
    static inline std::string dir_;
    static inline std::string tone_;
    // Environment variables with their values from before the suite.
    static inline std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
    static inline std::shared_ptr<tavik::platform::AudioPort> port_;
    // Process id of the running player, or 0 when there is none.
    pid_t player_ = 0;
};

TEST_F(AudioPulseTest, ListsInputsButNotMonitors) {
    // The server already has the monitors of both null sinks here, so an empty list shows that
    // they are left out.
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
    // The same check runs once with the default source and once with "mic" selected by its id. The
    // null executor makes MicrophoneCapture use its default one.
    for (std::optional<std::uint32_t> device : {std::optional<std::uint32_t>(), std::optional<std::uint32_t>(id)}) {
        MicrophoneCapture mic(device, MicrophoneCapture::Options{port_, nullptr});
        await(mic.start());
        std::uint64_t next = 0;
        // The first half second is checked for continuity only; its level may still include the
        // player's start.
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
    // The capture was started on "test", so this takes the default output away from under it.
    shell("pactl set-default-sink second");
    std::exception_ptr failure;
    // Blocks captured before the switch may still be waiting, so reading goes on until the error
    // arrives. A hundred blocks are ten seconds of audio.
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
    // stop() has to report the same error that ended the stream.
    EXPECT_EQ(serviceError(errorOf([&] { await(capture.stop()); })), error);
}

TEST_F(AudioPulseTest, ApplicationCaptureFollowsThePlayerUntilItQuits) {
    startPlayer();
    // The player's program file once it has replaced the forked test (paplay may be a link).
    const std::string self = port_->resolvePath("/proc/self/exe");
    std::string executable;
    // Until exec has happened the child still runs the test's own program, and its path must not
    // be used. A result that still begins with /proc/ means the link was not resolved.
    ASSERT_TRUE(eventually([&] {
        executable = port_->resolvePath("/proc/" + std::to_string(player_) + "/exe");
        return executable.rfind("/proc/", 0) != 0 && executable != self;
    }));
    // The process exists before its stream does; wait until the server lists a playing stream.
    ASSERT_TRUE(eventually([] { return shell("pactl list short sink-inputs | grep -q .") == 0; }, 10s));
    SystemAudioCapture capture(executable, SystemAudioCapture::Options{port_, nullptr, nullptr, nullptr, nullptr});
    await(capture.start());
    // A single stream's monitor starts with silence while the server sets it up.
    std::uint64_t next = 0;
    bool heard = false;
    // Up to twenty rounds of half a second, so ten seconds of audio, ending at the first round
    // with sound.
    for (int i = 0; i < 20 && !heard; ++i) heard = takeBlocks(capture.blocks(), 5, next) > 0.1;
    EXPECT_TRUE(heard);

    stopPlayer(); // the application quits: the capture ends
    std::exception_ptr failure;
    for (int i = 0; i < 100 && !failure; ++i) {
        try {
            await(capture.blocks().next(), 10s);
        } catch (...) {
            failure = std::current_exception();
        }
    }
    EXPECT_EQ(serviceError(failure).code(), "capture_application");
    // After the application has quit, stop() throws too; it does not end quietly.
    EXPECT_THROW(await(capture.stop()), ServiceError);
}

} // namespace
} // namespace TavikServices
