#pragma once

// A private PulseAudio server for tests that need a real one.

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>

namespace tavik::platform::testing {

using namespace std::chrono_literals;

inline int shell(const std::string& command) { return std::system(command.c_str()); }

// Waits until `condition` holds (at most `limit`).
inline bool waitFor(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// A private PulseAudio server in a folder of its own, with two null outputs ("test", the default,
// and "second"). Ended (and resumed first, if paused) when destroyed.
class PulseServer {
public:
    PulseServer() = default;
    PulseServer(const PulseServer&) = delete;
    PulseServer& operator=(const PulseServer&) = delete;
    ~PulseServer() {
        if (pid_ > 0) {
            ::kill(pid_, SIGCONT);
            ::kill(pid_, SIGTERM);
            waitFor([this] { return ::kill(pid_, 0) != 0; }, 5s);
        }
        if (!dir_.empty()) {
            std::error_code ignored;
            std::filesystem::remove_all(dir_, ignored);
        }
    }

    // Empty when it runs, otherwise why not.
    std::string start() {
        char pattern[] = "/tmp/tavik-pulse-XXXXXX";
        if (::mkdtemp(pattern) == nullptr) return "cannot make a runtime folder";
        dir_ = pattern;
        const std::string command =
            "env HOME=" + dir_ + " XDG_RUNTIME_DIR=" + dir_ +
            " pulseaudio --daemonize=yes --exit-idle-time=-1 -n --system=false --disallow-exit "
            "--use-pid-file=yes --log-target=file:" + dir_ + "/server.log "
            "--load='module-native-protocol-unix auth-anonymous=1' --load=module-cli-protocol-unix "
            "--load='module-null-sink sink_name=test rate=48000 channels=2' "
            "--load='module-null-sink sink_name=second rate=48000 channels=2' >/dev/null 2>&1";
        if (shell(command) != 0 || !waitFor([this] { return control("pactl info") == 0; }, 10s)) {
            return "no PulseAudio server could be started here";
        }
        std::ifstream pidFile(dir_ + "/pulse/pid");
        if (!(pidFile >> pid_) || pid_ <= 0) return "the server wrote no process id";
        control("pactl set-default-sink test");
        return {};
    }

    std::string address() const { return "unix:" + dir_ + "/pulse/native"; }
    const std::string& dir() const { return dir_; }
    // Runs a pactl or pacmd command line against this server; its exit status.
    int control(const std::string& command) const {
        return shell("env PULSE_SERVER=" + address() + " XDG_RUNTIME_DIR=" + dir_ + " HOME=" + dir_ + " " + command +
                     " >/dev/null 2>&1");
    }
    // The first line `command` prints (run against this server).
    std::string first(const std::string& command) const {
        const std::string out = dir_ + "/out.txt";
        shell("env PULSE_SERVER=" + address() + " XDG_RUNTIME_DIR=" + dir_ + " " + command + " > " + out + " 2>/dev/null");
        std::ifstream file(out);
        std::string line;
        std::getline(file, line);
        return line;
    }
    void pause() { ::kill(pid_, SIGSTOP); }
    void resume() { ::kill(pid_, SIGCONT); }
    void killNow() {
        ::kill(pid_, SIGKILL);
        waitFor([this] { return ::kill(pid_, 0) != 0; }, 5s);
        pid_ = 0;
    }

private:
    std::string dir_;
    pid_t pid_ = 0;
};

// Points this process's new PulseAudio connections at `server` (or an address) while alive.
class UseServer {
public:
    explicit UseServer(const PulseServer& server) : UseServer(server.address()) {}
    // Any address, such as one where no server listens.
    explicit UseServer(const std::string& address) {
        const char* value = std::getenv("PULSE_SERVER");
        if (value != nullptr) saved_ = value;
        ::setenv("PULSE_SERVER", address.c_str(), 1);
    }
    ~UseServer() {
        if (saved_) {
            ::setenv("PULSE_SERVER", saved_->c_str(), 1);
        } else {
            ::unsetenv("PULSE_SERVER");
        }
    }
    UseServer(const UseServer&) = delete;
    UseServer& operator=(const UseServer&) = delete;

private:
    std::optional<std::string> saved_;
};

} // namespace tavik::platform::testing
