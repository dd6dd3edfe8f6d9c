#pragma once

// What running apertium's programs takes: pipes, spawning in a process group, the environment they
// run with, and reading what they say on standard error. Used by ApertiumTranslator.cpp and
// ApertiumPipeline.cpp only.

#include <spawn.h>
#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

namespace tavik::platform::apertium {

struct Pipe {
    int read = -1;
    int write = -1;
    Pipe() = default;
    Pipe(const Pipe&) = delete;
    Pipe& operator=(const Pipe&) = delete;
    Pipe(Pipe&& other) noexcept;
    Pipe& operator=(Pipe&& other) noexcept;
    ~Pipe();
    bool open(); // both ends close on exec
    static void close(int& fd);
};

// Writing to a program that died must fail with EPIPE, not stop the process; a signal raised for
// this thread dies with it. Call on the thread that writes.
void blockPipeSignal();

// A child in process group `group` (0: a new group of its own) with SIGPIPE back to its default
// and no signal blocked.
void initSpawnAttributes(posix_spawnattr_t& attributes, pid_t group);

std::vector<char*> argumentPointers(const std::vector<std::string>& argv);

// The environment translator programs run with: this process's, with every locale setting
// replaced by C.UTF-8, which every system has and which keeps UTF-8 text. A locale the machine
// lacks makes apertium-tagger abort on its first line.
class TranslatorEnvironment {
public:
    TranslatorEnvironment();
    char* const* get() const { return pointers_.data(); }

private:
    std::vector<std::string> entries_;
    std::vector<char*> pointers_;
};

// The last non-blank line a program wrote to its standard error, fed as it is read.
class LastLine {
public:
    void add(std::string_view chunk);
    std::string line() const; // the pending partial line when no full line came after it

private:
    std::string current_;
    std::string last_;
};

// Apertium leaves a double space where it drops a word (a subject pronoun, say) and ends with a
// line break: whitespace runs become one space and the ends are trimmed, so captions read as plain
// text.
std::string tidied(std::string_view output);

// The last part of a path ("/usr/bin/lt-proc" → "lt-proc").
std::string programName(std::string_view path);

// How a child ended, from waitid(): "exited with status 3", "was killed by signal 6".
std::string exitDescription(int code, int status);

} // namespace tavik::platform::apertium
