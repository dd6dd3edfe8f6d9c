#pragma once

// Runs the Python reference script (tests/reference/reference.py) with /usr/bin/python3 and reads
// one number from the JSON line it prints.

#include <array>
#include <optional>
#include <string>
#include <vector>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace TavikNemotron {

// The value of `key` in the script's output for these arguments, or nothing when the script
// cannot run (no python3 with torch) or fails.
inline std::optional<double> referenceScriptValue(const std::vector<std::string>& arguments, const std::string& key) {
    std::array<int, 2> pipe{};
    if (::pipe(pipe.data()) != 0) return std::nullopt;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, pipe[0]);
    std::vector<std::string> args = {"/usr/bin/python3", TAVIK_NEMOTRON_REFERENCE_SCRIPT};
    args.insert(args.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipe[1]);
    std::string output;
    if (spawned == 0) {
        char buffer[256];
        ssize_t n = 0;
        while ((n = ::read(pipe[0], buffer, sizeof buffer)) > 0) output.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(pipe[0]);
    if (spawned != 0) return std::nullopt;
    int status = 0;
    ::waitpid(pid, &status, 0);
    const std::string quoted = "\"" + key + "\":";
    const auto at = output.find(quoted);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || at == std::string::npos) return std::nullopt;
    return std::stod(output.substr(at + quoted.size()));
}

} // namespace TavikNemotron
