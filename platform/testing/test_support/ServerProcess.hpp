#pragma once

// A server a test starts for itself: it is given the writing end of a pipe and writes one line
// there once it is ready (its display number, its address); stopped with SIGTERM.

#include <csignal>
#include <functional>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace tavik::test_support {

class ServerProcess {
public:
    // `arguments` makes the command line from the pipe's descriptor.
    explicit ServerProcess(const std::function<std::vector<std::string>(int fd)>& arguments) {
        int fds[2];
        if (::pipe(fds) != 0) return;
        const auto strings = arguments(fds[1]);
        std::vector<char*> argv;
        for (const auto& argument : strings) argv.push_back(const_cast<char*>(argument.c_str()));
        argv.push_back(nullptr);
        if (posix_spawnp(&pid_, argv[0], nullptr, nullptr, argv.data(), environ) != 0) pid_ = -1;
        ::close(fds[1]);
        char c = 0;
        while (pid_ > 0 && ::read(fds[0], &c, 1) == 1 && c != '\n') line += c;
        ::close(fds[0]);
    }
    ~ServerProcess() { stop(); }
    ServerProcess(const ServerProcess&) = delete;
    ServerProcess& operator=(const ServerProcess&) = delete;

    // Sends `number` to the server, while it runs.
    void signal(int number) const {
        if (pid_ > 0) ::kill(pid_, number);
    }
    // Stops the server now, as a crash or a shut-down would.
    void stop() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

    std::string line; // empty when the server did not start

private:
    pid_t pid_ = -1;
};

} // namespace tavik::test_support
