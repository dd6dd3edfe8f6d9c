#pragma once

// A server a test starts for itself, from an argument vector. It is ready once it wrote one line
// (its display number, its address) to the writing end of a pipe it is given, or once a condition
// the test gives holds. One that exits first, or is not ready by its deadline, has not started:
// `failure` says why. Stopped with SIGTERM, and SIGKILL when it is still there after a grace period;
// always reaped.

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

extern char** environ;

namespace tavik::test_support {

class ServerProcess {
public:
    using Milliseconds = std::chrono::milliseconds;
    static constexpr Milliseconds defaultDeadline{30000};
    static constexpr Milliseconds grace{2000};

    // Ready once it wrote a line to the pipe whose descriptor `arguments` puts on its command line.
    explicit ServerProcess(const std::function<std::vector<std::string>(int fd)>& arguments,
                           Milliseconds deadline = defaultDeadline) {
        int fds[2];
        // Close-on-exec, so that no other child (one another thread starts meanwhile) holds the
        // writing end; the server's own copy is kept by the spawn's dup2. A child of the server may
        // still hold it, so the wait watches the server's exit, not only the pipe.
        if (::pipe2(fds, O_CLOEXEC) != 0) {
            failure = std::string("cannot make a pipe: ") + std::strerror(errno);
            return;
        }
        const bool spawned = spawn(arguments(fds[1]), fds[1]);
        ::close(fds[1]); // the server's exit then ends the pipe too
        if (spawned) awaitReady(fds[0], nullptr, deadline);
        ::close(fds[0]);
    }
    // Ready once `ready()` holds; it is asked every 20 ms.
    ServerProcess(const std::vector<std::string>& arguments, const std::function<bool()>& ready,
                  Milliseconds deadline = defaultDeadline) {
        if (spawn(arguments, -1)) awaitReady(-1, ready, deadline);
    }
    ~ServerProcess() { stop(); }
    ServerProcess(const ServerProcess&) = delete;
    ServerProcess& operator=(const ServerProcess&) = delete;

    bool started() const { return failure.empty(); }

    // Sends `number` to the server, while it runs.
    void signal(int number) const {
        if (pid_ > 0) ::kill(pid_, number);
    }
    // Stops the server now, as a crash or a shut-down would.
    void stop() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        if (!awaitExit(grace)) ::kill(pid_, SIGKILL);
        reap();
    }

    std::string line;    // the ready line
    std::string failure; // why it did not start ("Xvfb exited with status 1 before it was ready"); empty once it did

private:
    // Starts `arguments`, keeping the descriptor `keep` (when not -1) open in the child.
    bool spawn(const std::vector<std::string>& arguments, int keep) {
        name_ = arguments.empty() ? std::string("the server") : arguments.front();
        std::vector<char*> argv;
        for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        if (keep >= 0) posix_spawn_file_actions_adddup2(&actions, keep, keep); // clears close-on-exec there
        const int error = arguments.empty() ? EINVAL : posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        if (error != 0) {
            pid_ = -1;
            failure = "cannot start " + name_ + ": " + std::strerror(error);
            return false;
        }
        pidfd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0)); // glibc 2.36 declares no C linkage for pidfd_open
        if (pidfd_ < 0) {
            failure = "cannot watch " + name_ + ": " + std::strerror(errno);
            stop();
            return false;
        }
        return true;
    }

    // Waits until the server is ready (a whole line on `pipe`, or `ready()` when there is no pipe),
    // has exited, or the deadline passed; only the first counts as started.
    void awaitReady(int pipe, const std::function<bool()>& ready, Milliseconds deadline) {
        const auto end = std::chrono::steady_clock::now() + deadline;
        std::string text;
        for (;;) {
            if (const auto newline = text.find('\n'); newline != std::string::npos) {
                line = text.substr(0, newline);
                return;
            }
            if (ready && ready()) return;
            const auto left = std::chrono::duration_cast<Milliseconds>(end - std::chrono::steady_clock::now());
            if (left <= Milliseconds::zero()) {
                failure = name_ + " was not ready within " + std::to_string(deadline.count()) + " ms";
                stop();
                return;
            }
            pollfd watched[] = {{pidfd_, POLLIN, 0}, {pipe, POLLIN, 0}};
            const auto wait = ready ? std::min(left, Milliseconds(20)) : left;
            if (::poll(watched, 2, static_cast<int>(wait.count())) < 0 && errno != EINTR) {
                failure = "cannot wait for " + name_ + ": " + std::strerror(errno);
                stop();
                return;
            }
            if (watched[1].revents != 0) {
                char buffer[256];
                const auto got = ::read(pipe, buffer, sizeof buffer);
                if (got > 0) text.append(buffer, static_cast<std::size_t>(got));
                else if (got == 0) pipe = -1; // closed without a line: what counts now is its exit or the deadline
                continue;
            }
            if (watched[0].revents != 0) {
                failure = name_ + " " + reap() + " before it was ready";
                return;
            }
        }
    }

    bool awaitExit(Milliseconds limit) const {
        pollfd exited{pidfd_, POLLIN, 0};
        int result;
        while ((result = ::poll(&exited, 1, static_cast<int>(limit.count()))) < 0 && errno == EINTR) {}
        return result > 0;
    }

    // Collects the exited server; how it ended.
    std::string reap() {
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {}
        ::close(pidfd_);
        pid_ = pidfd_ = -1;
        if (WIFEXITED(status)) return "exited with status " + std::to_string(WEXITSTATUS(status));
        if (WIFSIGNALED(status)) return std::string("was ended by SIG") + ::sigabbrev_np(WTERMSIG(status));
        return "ended";
    }

    std::string name_;
    pid_t pid_ = -1;
    int pidfd_ = -1;
};

} // namespace tavik::test_support
