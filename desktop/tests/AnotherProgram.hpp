#pragma once

// Another program saving the settings: a process of its own writes a document beside the file and
// renames it into place, as another version of the desktop or an editor would.

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

extern char** environ;

namespace TavikDesktop::support {

inline void saveInAnotherProcess(const std::filesystem::path& folder, const std::string& document) {
    std::vector<std::string> arguments{"/bin/sh", "-c", "printf '%s' \"$1\" > \"$2\" && mv \"$2\" \"$3\"", "sh", document,
                                       (folder / "other-program.tmp").string(), (folder / "preferences.v1").string()};
    std::vector<char*> argv;
    for (auto& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    ASSERT_EQ(posix_spawn(&pid, "/bin/sh", nullptr, nullptr, argv.data(), environ), 0);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

} // namespace TavikDesktop::support
