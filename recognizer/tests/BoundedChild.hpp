#pragma once

// Runs a piece of a test in a forked child with bounded memory and time, so that a fault that would
// allocate without end or spin for ever fails the test instead of filling or holding the machine.
// The child starts with only the calling thread: keep the body to single-threaded work.

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <exception>
#include <fstream>
#include <functional>
#include <new>
#include <string>

namespace TavikNemotron::testing {

// Bytes of address space this process maps now.
inline std::uint64_t mappedBytes() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmSize:", 0) == 0) return std::stoull(line.substr(7)) * 1024;
    return 0;
}

// What `body` returned in a child that may map `memory` bytes more than this process does now and
// runs for at most `seconds`; otherwise how the child ended: "out of memory" (std::bad_alloc),
// "threw: <what>", "killed by signal <n>" (SIGALRM: out of time) or "exited with status <n>".
inline std::string inBoundedChild(const std::function<std::string()>& body, std::uint64_t memory = std::uint64_t{1} << 30,
                                  unsigned seconds = 60) {
    int pipe[2];
    if (::pipe(pipe) != 0) return "no pipe";
    const std::uint64_t limit = mappedBytes() + memory;
    const pid_t child = ::fork();
    if (child < 0) return "no child";
    if (child == 0) {
        ::close(pipe[0]);
        const rlimit space{limit, limit};
        ::setrlimit(RLIMIT_AS, &space);
        ::alarm(seconds);
        std::string outcome;
        try {
            outcome = body();
        } catch (const std::bad_alloc&) {
            outcome = "out of memory";
        } catch (const std::exception& error) {
            outcome = std::string("threw: ") + error.what();
        }
        for (std::size_t written = 0; written < outcome.size();) {
            const ssize_t n = ::write(pipe[1], outcome.data() + written, outcome.size() - written);
            if (n <= 0) ::_exit(2);
            written += static_cast<std::size_t>(n);
        }
        ::_exit(0);
    }
    ::close(pipe[1]);
    std::string outcome;
    char buffer[4096];
    for (ssize_t n; (n = ::read(pipe[0], buffer, sizeof buffer)) > 0;) outcome.append(buffer, static_cast<std::size_t>(n));
    ::close(pipe[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    if (WIFSIGNALED(status)) return "killed by signal " + std::to_string(WTERMSIG(status));
    if (WEXITSTATUS(status) != 0) return "exited with status " + std::to_string(WEXITSTATUS(status));
    return outcome;
}

} // namespace TavikNemotron::testing
