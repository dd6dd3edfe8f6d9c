#pragma once

// Running apertium's programs: the one driver of child processes for both ways a sentence is
// translated (the long-lived pipeline and the programs run once per sentence), and the failures
// either way reports. Used by ApertiumTranslator.cpp, ApertiumPipeline.cpp and the translation
// benchmark, which measures the bare pipeline through it.

#include <sys/types.h>
#include <sys/wait.h>

#include <chrono>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "translation/SystemTranslator.h"

namespace tavik::platform::apertium {

using Clock = std::chrono::steady_clock;

// What the system translator reports when a sentence is not translated.
namespace failures {
TranslationFailure cancelled();
TranslationFailure closed(); // the translator was shut down
TranslationFailure cannotStart(std::string why);
TranslationFailure late();
TranslationFailure tooLong();
TranslationFailure outputClosed(); // no program was seen to end, yet the output closed
TranslationFailure programStopped(std::string_view program, std::string_view ending, std::string_view lastLine);
TranslationFailure mismatch(); // the answer was not the sentence's own
TranslationFailure invalidText();
TranslationFailure modeRefused(std::string_view file, std::string_view why);
// The mode file itself cannot be read: not a regular file, too large, or refused by the system.
TranslationFailure modeUnreadable(std::string_view file, std::string_view why);
// The mode names `program`, which is no executable file where it may be taken from.
TranslationFailure programMissing(std::string_view file, std::string_view program, std::string_view why);
} // namespace failures

// The last non-blank line a program wrote to its standard error, fed as it is read.
class LastLine {
public:
    void add(std::string_view chunk);
    std::string line() const; // the pending partial line when no full line came after it

private:
    std::string current_;
    std::string last_;
};

// Programs connected by pipes, each one's output the next one's input, started in one process
// group of their own with argument vectors (never through a shell), SIGPIPE at its default and the
// translator environment: this process's, with every locale setting replaced by C.UTF-8, which
// every system has and which keeps UTF-8 text (a locale the machine lacks makes apertium-tagger
// abort on its first line). The owner writes the first program's input, reads the last one's
// output and keeps each program's last error line.
//
// One thread owns the group and calls everything but kill(), which any thread may call. The group
// is signalled only while none of its programs has been reaped, so its number is never one the
// system has handed out again.
class ProgramGroup {
public:
    explicit ProgramGroup(std::vector<std::vector<std::string>> programs);
    ProgramGroup(const ProgramGroup&) = delete;
    ProgramGroup& operator=(const ProgramGroup&) = delete;
    ~ProgramGroup(); // stop()

    // Starts every program; on a failure none is left running. After kill() it fails as cancelled.
    std::optional<TranslationFailure> start();
    // Kills the whole group for good: now if it runs, else as soon as it would start.
    void kill();

    enum class Read { answered, ended, late, tooLarge };
    // Writes `input` to the first program (closing its input after it when `endInput`) while it
    // reads the last program's output into `answer`: up to the first `separator` (answered), or
    // without one until the output closes (ended, also when a separator was awaited), `deadline`
    // passes (late) or more than `limit` bytes came (tooLarge). What came after the separator is
    // kept, and makes quiet() false.
    Read exchange(std::string_view input, bool endInput, std::optional<char> separator, Clock::time_point deadline,
                  std::size_t limit, std::string& answer);

    // Every program still runs and nothing came out that was not asked for. Never waits.
    bool quiet();
    // Looks until `until` for a program that ended on its own (not through a neighbour's end), then
    // stops the group after reading what its programs still had to say: that program's ending and
    // last error line as "translation_program_stopped", or nullopt when none ended.
    std::optional<TranslationFailure> death(Clock::time_point until);
    // Waits until `deadline` for every program to end: nullopt when each exited with status 0,
    // else the first one's failure that ended otherwise, or "translation_timeout" (the group is
    // killed). Stops the group.
    std::optional<TranslationFailure> finish(Clock::time_point deadline);
    // Kills the group, closes its pipes and reaps every program.
    void stop();

private:
    void noteEndings();
    std::optional<std::size_t> cause() const; // the program whose ending explains the others'
    void readErrors(std::size_t program);
    void drainErrors(Clock::time_point until);
    void signalGroup();

    const std::vector<std::vector<std::string>> programs_;

    std::mutex mutex_; // guards group_ and killed_
    pid_t group_ = 0;  // 0 while nothing runs
    bool killed_ = false;

    std::vector<pid_t> pids_;
    std::vector<std::optional<siginfo_t>> endings_; // seen without being reaped
    int input_ = -1;
    int output_ = -1;
    std::string pending_; // output after the last separator
    std::vector<int> errors_;
    std::vector<LastLine> lastLines_;
};

} // namespace tavik::platform::apertium
