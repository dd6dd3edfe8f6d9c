#pragma once

// What the system translator's tests share: waiting for a translation, the children this process
// runs, and a stand-in pair whose programs are small scripts.

#include "translation/SystemTranslator.h"
#include "test_support/TemporaryFolder.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace tavik::platform::testing {

// Waits for one Done callback, from whatever thread it comes.
struct Waiter {
    std::mutex mutex;
    std::condition_variable signal;
    bool done = false;
    std::string text;
    std::optional<TranslationFailure> failure;

    TranslatorSession::Done callback() {
        return [this](std::string t, std::optional<TranslationFailure> f) {
            std::lock_guard lock(mutex);
            text = std::move(t);
            failure = std::move(f);
            done = true;
            signal.notify_all();
        };
    }
    bool wait() {
        std::unique_lock lock(mutex);
        return signal.wait_for(lock, std::chrono::seconds(60), [&] { return done; });
    }
};

inline Waiter& translateWith(TranslatorSession& session, const std::string& text, Waiter& waiter) {
    session.translate(text, waiter.callback());
    EXPECT_TRUE(waiter.wait());
    return waiter;
}

// The text of one translation; a failure fails the test.
inline std::string translated(TranslatorSession& session, const std::string& text) {
    Waiter waiter;
    translateWith(session, text, waiter);
    EXPECT_FALSE(waiter.failure) << text << ": " << waiter.failure->message;
    return waiter.text;
}

// This process's running children, read from /proc: process id, process group and command line
// (its arguments joined by spaces).
struct Child {
    pid_t pid = 0;
    pid_t group = 0;
    std::string command;
};
inline std::vector<Child> children() {
    std::vector<Child> found;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::string stat, command;
        try {
            stat = tavik::test_support::readFile(entry.path() / "stat");
            command = tavik::test_support::readFile(entry.path() / "cmdline");
        } catch (const std::exception&) {
            continue; // the process ended while the list was read
        }
        const std::size_t close = stat.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream fields(stat.substr(close + 1));
        char state = 0;
        pid_t parent = 0, group = 0;
        fields >> state >> parent >> group;
        if (parent != ::getpid() || state == 'Z') continue;
        for (char& c : command) c = c == '\0' ? ' ' : c;
        found.push_back({static_cast<pid_t>(std::stol(name)), group, command});
    }
    return found;
}

// Process groups of this process's children that are still running.
inline std::set<pid_t> childGroups() {
    std::set<pid_t> groups;
    for (const Child& child : children()) groups.insert(child.group);
    return groups;
}

inline bool childRunning(const std::string& part) {
    for (const Child& child : children()) {
        if (child.command.find(part) != std::string::npos) return true;
    }
    return false;
}

// Kills the running child whose command line holds `part`; false when there is none.
inline bool killChild(const std::string& part, int signal = SIGKILL) {
    for (const Child& child : children()) {
        if (child.command.find(part) != std::string::npos) return ::kill(child.pid, signal) == 0;
    }
    return false;
}

// A data folder holding the given mode files (only their names are read, unless given text).
struct ModesDirectory {
    tavik::test_support::TemporaryFolder folder{"tavik-modes"};
    std::filesystem::path path = folder.path();
    explicit ModesDirectory(const std::vector<std::string>& names, const std::string& text = "") {
        std::filesystem::create_directories(path / "modes");
        for (const auto& name : names) std::ofstream(path / "modes" / name) << text;
    }
};

// A stand-in for an installed pair whose programs are small scripts. "lt-proc" echoes each
// NUL-ended sentence and records its arguments, process group and locale settings.
// "apertium-pretransfer" echoes too, but:
// - while the file "hang" exists stops answering, after "slow" answers after a pause, while "die"
//   exists exits with status 3 after an error line, and exits once after "die_once";
// - kills itself with SIGSEGV for a sentence holding "crash", answers in two pieces (a NUL before
//   "split"), and drops everything between the sentence's first and last block for "vanish".
// Its folder is the only program folder a mode's programs are looked for in.
struct FakePair {
    tavik::test_support::TemporaryFolder folder{"tavik-fake-pair"};
    explicit FakePair(const std::string& mode = "lt-proc 'x.bin' | apertium-pretransfer\n") {
        std::filesystem::create_directories(folder.path() / "modes");
        writeMode(mode);
        const std::string dir = folder.path().string();
        script("lt-proc", "echo \"$*\" > '" + dir + "/args'\nread -r -a stat < /proc/$$/stat\necho \"${stat[4]}\" >> '" + dir +
                              "/groups'\necho \"$LANG|$LC_ALL|$LC_MESSAGES\" > '" + dir +
                              "/locale'\nwhile IFS= read -r -d '' s; do printf '%s\\0' \"$s\"; done\n");
        script("apertium-pretransfer",
               "cd '" + dir + "'\nwhile IFS= read -r -d '' s; do\n"
               "  if [ -e hang ]; then rm hang; sleep 120; fi\n"
               "  if [ -e slow ]; then rm slow; sleep 0.3; fi\n"
               "  if [ -e die ]; then echo 'pretransfer: first warning' >&2; echo 'pretransfer: cannot read x.bin' >&2; exit 3; fi\n"
               "  if [ -e die_once ]; then rm die_once; exit 3; fi\n"
               "  if [[ $s == *crash* ]]; then echo 'pretransfer: bad word' >&2; kill -SEGV $$; fi\n"
               "  if [[ $s == *split* ]]; then printf '%s\\0' \"${s%%split*}\"; s=\"split${s#*split}\"; fi\n"
               "  if [[ $s == *vanish* ]]; then s=\"${s%%]*}][end${s##*'[end'}\"; fi\n"
               "  printf '%s\\0' \"$s\"\ndone\n");
    }
    void writeMode(const std::string& mode) const { std::ofstream(folder.path() / "modes" / "eng-spa.mode") << mode; }
    void script(const std::string& name, const std::string& body) const {
        const auto path = folder.path() / name;
        std::ofstream(path) << "#!/bin/bash\n" << body;
        std::filesystem::permissions(path, std::filesystem::perms::owner_all);
    }
    ApertiumOptions options() const {
        ApertiumOptions options;
        options.dataDirectory = folder.path().string();
        options.programDirectories = {folder.path().string()};
        // Short, since a hanging program waits for it, yet far past what a loaded machine takes to
        // start the scripts and answer.
        options.runDeadline = std::chrono::seconds(2);
        return options;
    }
    void touch(const std::string& name) const { std::ofstream(folder.path() / name) << ""; }
    bool exists(const std::string& name) const { return std::filesystem::exists(folder.path() / name); }
    void remove(const std::string& name) const { std::filesystem::remove(folder.path() / name); }
    std::string read(const std::string& name) const { return tavik::test_support::readFile(folder.path() / name); }
    // How many pipelines were started: each records its process group once.
    std::size_t starts() const {
        std::istringstream started(read("groups"));
        return static_cast<std::size_t>(std::distance(std::istream_iterator<std::string>(started), {}));
    }
};

} // namespace tavik::platform::testing
