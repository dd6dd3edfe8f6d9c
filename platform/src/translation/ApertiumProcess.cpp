/*
 * Starts a chain of programs joined by pipes, feeds text in at the front, collects the answer at
 * the back and turns a broken chain into a TranslationFailure. start() spawns the programs and
 * keeps the outer pipe ends, through which exchange() moves data in one poll loop. Once the output
 * closes, death() looks for the program to blame in a chain meant to keep running, while finish()
 * waits for one meant to end. Both see endings through noteEndings() and leave reaping to stop(),
 * which clears the group for another start(). group_ and killed_ are shared with kill() under
 * mutex_.
 */
#include "translation/ApertiumProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>
#include <utility>

extern char** environ;

namespace tavik::platform::apertium {

namespace failures {
namespace {

TranslationFailure failure(std::string code, std::string message) { return {std::move(code), std::move(message)}; }

} // namespace

TranslationFailure cancelled() { return failure("translation_cancelled", "Translation was cancelled"); }
// Shares its code with cancelled(), so a caller that looks at the code alone sees a shutdown as a
// cancellation.
TranslationFailure closed() { return failure("translation_cancelled", "The translator was closed"); }
TranslationFailure cannotStart(std::string why) { return failure("translation_process", std::move(why)); }
TranslationFailure late() { return failure("translation_timeout", "The system translator did not answer in time"); }
TranslationFailure tooLong() {
    return failure("translation_output", "The system translator's output exceeds its size limit");
}
TranslationFailure outputClosed() {
    return failure("translation_process", "The system translator's pipeline closed its output");
}
TranslationFailure mismatch() {
    return failure("translation_mismatch", "The system translator's answer was not the answer to the sentence sent");
}
TranslationFailure invalidText() { return failure("translation_text_invalid", "The text to translate is not valid UTF-8"); }
TranslationFailure modeRefused(std::string_view file, std::string_view why) {
    return failure("translation_mode_invalid", "The translation mode " + std::string(file) + " cannot be run: " + std::string(why));
}
TranslationFailure modeUnreadable(std::string_view file, std::string_view why) {
    TranslationFailure unreadable =
        failure("translation_mode_unreadable", "The translation mode " + std::string(file) + " cannot be read: " + std::string(why));
    unreadable.arguments = {{"file", std::string(file)}, {"detail", std::string(why)}};
    return unreadable;
}
TranslationFailure programMissing(std::string_view file, std::string_view program, std::string_view why) {
    TranslationFailure missing = failure("translation_program_missing", "The translation mode " + std::string(file) +
                                                                           " names the program " + std::string(program) +
                                                                           ", which " + std::string(why));
    missing.arguments = {{"program", std::string(program)}};
    return missing;
}
TranslationFailure programStopped(std::string_view program, std::string_view ending, std::string_view lastLine) {
    TranslationFailure stopped = failure("translation_program_stopped",
                                         "The system translator's program " + std::string(program) + " " + std::string(ending) +
                                             (lastLine.empty() ? "" : ": " + std::string(lastLine)));
    // With an empty last line the detail is the ending, such as "exited with status 1"; otherwise
    // it is the last line, and the status appears in the message alone.
    stopped.arguments = {{"program", std::string(program)}, {"detail", std::string(lastLine.empty() ? ending : lastLine)}};
    return stopped;
}

} // namespace failures

namespace {

// Owns both descriptors, with -1 for an end that is closed or was handed on by std::exchange. It
// can be neither copied nor moved, so a vector of pipes must get its full size at construction.
struct Pipe {
    int read = -1;
    int write = -1;
    Pipe() = default;
    Pipe(const Pipe&) = delete;
    Pipe& operator=(const Pipe&) = delete;
    ~Pipe() {
        close(read);
        close(write);
    }
    bool open() { // both ends close on exec
        int fds[2];
        // Without close-on-exec each child would also inherit the other pipes' write ends, and a
        // reader would not see the end of its input while such a copy stayed open.
        if (::pipe2(fds, O_CLOEXEC) != 0) return false;
        read = fds[0];
        write = fds[1];
        return true;
    }
    // Resetting the descriptor makes a second close harmless; otherwise it could hit an unrelated
    // file that had since been given the same number.
    static void close(int& fd) {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
};

// Writing to a program that died must fail with EPIPE, not stop this process; a signal raised for
// this thread dies with it.
void blockPipeSignal() {
    // The mask belongs to the calling thread and stays set afterwards, which is why exchange()
    // calls this itself and initSpawnAttributes() clears the mask for children.
    sigset_t pipeSignal;
    sigemptyset(&pipeSignal);
    sigaddset(&pipeSignal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipeSignal, nullptr);
}

// A child in process group `group` (0: a new group of its own) with SIGPIPE back to its default
// and no signal blocked.
void initSpawnAttributes(posix_spawnattr_t& attributes, pid_t group) {
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setpgroup(&attributes, group);
    // An ignored SIGPIPE and a blocked mask both survive exec. A child that inherited either would
    // not die of SIGPIPE when its reader goes, the ending that endedOnItsOwn() recognises as a
    // consequence.
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attributes, &none);
    // The group, the default signals and the mask set above take effect only through these flags.
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
}

// The pointers borrow the strings of `argv`, which must outlive them unchanged; the closing null
// marks the end of the list for exec.
std::vector<char*> argumentPointers(const std::vector<std::string>& argv) {
    std::vector<char*> args;
    for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    return args;
}

class TranslatorEnvironment {
public:
    TranslatorEnvironment() {
        for (char** entry = environ; entry && *entry; ++entry) {
            const std::string_view text(*entry);
            const std::string_view name = text.substr(0, text.find('='));
            if (name == "LANG" || name == "LANGUAGE" || name.starts_with("LC_")) continue;
            entries_.emplace_back(text);
        }
        entries_.emplace_back("LANG=C.UTF-8");
        entries_.emplace_back("LC_ALL=C.UTF-8");
        // Pointers are taken only once the list is complete, because a growing vector moves its
        // strings and would leave earlier pointers dangling.
        for (auto& entry : entries_) pointers_.push_back(entry.data());
        pointers_.push_back(nullptr);
    }
    char* const* get() const { return pointers_.data(); }

private:
    std::vector<std::string> entries_;
    std::vector<char*> pointers_;
};

int millisecondsUntil(Clock::time_point until) {
    // Rounding up keeps poll from timing out before the deadline: 0.4 ms left becomes 1, not 0. A
    // deadline already past gives 0, since a negative timeout would make poll wait without end.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now());
    return static_cast<int>(std::max<std::int64_t>(left.count(), 0));
}

// A program that dies takes its neighbours with it: the one before gets SIGPIPE when it next
// writes, the ones after read the end of their input and exit cleanly. Those are not the cause.
bool endedOnItsOwn(const siginfo_t& ending) {
    // Status 1 or signal 11 counts as a cause; status 0 or SIGPIPE does not. When the code is not
    // CLD_EXITED, si_status holds the signal number.
    if (ending.si_code == CLD_EXITED) return ending.si_status != 0;
    return ending.si_status != SIGPIPE;
}

bool exitedCleanly(const siginfo_t& ending) { return ending.si_code == CLD_EXITED && ending.si_status == 0; }

std::string endingText(const siginfo_t& ending) {
    return ending.si_code == CLD_EXITED ? "exited with status " + std::to_string(ending.si_status)
                                        : "was killed by signal " + std::to_string(ending.si_status);
}

std::string programName(std::string_view path) {
    const std::size_t slash = path.rfind('/');
    return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

} // namespace

void LastLine::add(std::string_view chunk) {
    constexpr std::size_t longest = 400; // enough to say what went wrong
    for (char c : chunk) {
        if (c == '\n' || c == '\r') {
            // A chunk may stop in mid-line, so current_ carries over to the next call. Blank lines
            // do not replace last_: in "\r\n" the "\r" stores the line and the "\n" finds nothing
            // to store.
            if (current_.find_first_not_of(" \t") != std::string::npos) last_ = std::move(current_);
            current_.clear();
        } else if (current_.size() < longest) {
            current_ += c;
        }
    }
}

std::string LastLine::line() const {
    const std::string& line = current_.find_first_not_of(" \t") != std::string::npos ? current_ : last_;
    const std::size_t first = line.find_first_not_of(" \t");
    if (first == std::string::npos) return {};
    return line.substr(first, line.find_last_not_of(" \t") - first + 1);
}

ProgramGroup::ProgramGroup(std::vector<std::vector<std::string>> programs) : programs_(std::move(programs)) {}

ProgramGroup::~ProgramGroup() { stop(); }

std::optional<TranslationFailure> ProgramGroup::start() {
    stop();
    // Program i reads links[i] and writes links[i + 1], so three programs need four links: the
    // first is fed by this process and the last is read by it.
    std::vector<Pipe> links(programs_.size() + 1);
    std::vector<Pipe> errors(programs_.size());
    for (Pipe& pipe : links) {
        if (!pipe.open()) return failures::cannotStart("Cannot start the system translator");
    }
    for (Pipe& pipe : errors) {
        if (!pipe.open()) return failures::cannotStart("Cannot start the system translator");
    }
    const TranslatorEnvironment environment;
    for (std::size_t i = 0; i < programs_.size(); ++i) {
        posix_spawn_file_actions_t actions;
        posix_spawnattr_t attributes;
        posix_spawn_file_actions_init(&actions);
        // The copies made by dup2 do not close on exec, so these three streams stay open in the
        // program while the original descriptors close.
        posix_spawn_file_actions_adddup2(&actions, links[i].read, STDIN_FILENO);
        posix_spawn_file_actions_adddup2(&actions, links[i + 1].write, STDOUT_FILENO);
        posix_spawn_file_actions_adddup2(&actions, errors[i].write, STDERR_FILENO);
        // The first program gets a new group numbered by its own pid and the others join it. It is
        // not reaped before stop(), so that number stays taken even if it has already died.
        initSpawnAttributes(attributes, pids_.empty() ? 0 : pids_.front());
        std::vector<char*> args = argumentPointers(programs_[i]);
        pid_t pid = 0;
        int spawned;
        {
            // The lock spans the test, the spawn and the setting of group_. A kill() therefore
            // comes either before, and nothing is spawned, or after, and finds a group to signal.
            std::lock_guard lock(mutex_);
            spawned = killed_ ? ECANCELED : posix_spawn(&pid, args[0], &actions, &attributes, args.data(), environment.get());
            if (spawned == 0 && pids_.empty()) group_ = pid;
        }
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attributes);
        // posix_spawn returns the error number itself. Programs spawned in earlier rounds are
        // already running, so stop() must end them before the failure is returned.
        if (spawned != 0) {
            stop();
            if (spawned == ECANCELED) return failures::cancelled();
            return failures::cannotStart("Cannot start " + programs_[i][0] + ": " + std::strerror(spawned));
        }
        pids_.push_back(pid);
        // This process must drop its copies of the child's ends: while it held a write end, the
        // next program would not see the end of its input after this one exits.
        Pipe::close(links[i].read);
        Pipe::close(links[i + 1].write);
        Pipe::close(errors[i].write);
        errors_.push_back(std::exchange(errors[i].read, -1));
        ::fcntl(errors_.back(), F_SETFL, O_NONBLOCK);
    }
    // endings_, lastLines_, errors_ and pids_ are all indexed by program, in the order of
    // programs_.
    endings_.assign(programs_.size(), std::nullopt);
    lastLines_.assign(programs_.size(), LastLine());
    // The ends kept here are made non-blocking, so that a long write cannot stall exchange() while
    // the programs wait for their own output to be read.
    input_ = std::exchange(links.front().write, -1);
    output_ = std::exchange(links.back().read, -1);
    ::fcntl(input_, F_SETFL, O_NONBLOCK);
    ::fcntl(output_, F_SETFL, O_NONBLOCK);
    return std::nullopt;
}

void ProgramGroup::kill() {
    std::lock_guard lock(mutex_);
    // stop() does not reset this flag, so a later start() fails as cancelled. Reaping is left to
    // the owning thread, which sees the output close.
    killed_ = true;
    if (group_ > 0) ::kill(-group_, SIGKILL);
}

// Unlike kill(), this leaves killed_ alone, so the group can be started again.
void ProgramGroup::signalGroup() {
    std::lock_guard lock(mutex_);
    if (group_ > 0) ::kill(-group_, SIGKILL);
}

ProgramGroup::Read ProgramGroup::exchange(std::string_view input, bool endInput, std::optional<char> separator,
                                          Clock::time_point deadline, std::size_t limit, std::string& answer) {
    blockPipeSignal();
    answer.clear();
    // Bytes left from the previous call are examined before anything is polled or written; a
    // separator among them ends this call with none of `input` sent.
    std::string chunk = std::exchange(pending_, {});
    std::size_t written = 0;
    // With nothing to write, the close that follows the last write below is not reached.
    if (input.empty() && endInput) Pipe::close(input_);
    std::vector<pollfd> fds;
    std::vector<std::size_t> programOf; // the program of each error output polled
    while (true) {
        if (!chunk.empty()) {
            // With a NUL separator, "abc\0de" adds "abc" to the answer and keeps "de" in pending_.
            // The separator does not count towards `limit`, and an answer of exactly `limit` bytes
            // is accepted.
            const std::size_t end = separator ? chunk.find(*separator) : std::string::npos;
            answer.append(chunk, 0, end);
            if (answer.size() > limit) return Read::tooLarge;
            if (end != std::string::npos) {
                pending_ = chunk.substr(end + 1);
                return Read::answered;
            }
            chunk.clear();
        }
        fds.clear();
        programOf.clear();
        fds.push_back({output_, POLLIN, 0});
        // Once the input is written it leaves the poll set; a pipe with room is always ready and
        // would turn the loop into a busy one.
        const bool writing = input_ >= 0 && written < input.size();
        if (writing) fds.push_back({input_, POLLOUT, 0});
        for (std::size_t i = 0; i < errors_.size(); ++i) {
            if (errors_[i] < 0) continue;
            fds.push_back({errors_[i], POLLIN, 0});
            programOf.push_back(i);
        }
        const int ready = ::poll(fds.data(), fds.size(), millisecondsUntil(deadline));
        if (ready < 0) {
            if (errno == EINTR) continue;
            return Read::ended;
        }
        if (ready == 0) return Read::late;
        const std::size_t firstError = writing ? 2 : 1;
        // Error output is read in the same loop because a program blocked on a full error pipe
        // would stall the whole chain. Hang-ups count too, and lead readErrors() to close that
        // end.
        for (std::size_t i = firstError; i < fds.size(); ++i) {
            if (fds[i].revents != 0) readErrors(programOf[i - firstError]);
        }
        if (writing && fds[1].revents != 0) {
            // A pipe may take part of the data: if 65536 of 100000 bytes fit, the other 34464 go
            // out in later turns, between reads of the output.
            const ssize_t n = ::write(input_, input.data() + written, input.size() - written);
            if (n > 0) written += static_cast<std::size_t>(n);
            // The first program is gone: its output will close too.
            else if (n < 0 && errno != EAGAIN && errno != EINTR) Pipe::close(input_);
            if (written == input.size() && endInput) Pipe::close(input_);
        }
        if (fds[0].revents == 0) continue;
        char buffer[8192];
        const ssize_t n = ::read(output_, buffer, sizeof buffer);
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        if (n <= 0) return Read::ended;
        chunk.assign(buffer, static_cast<std::size_t>(n));
    }
}

bool ProgramGroup::quiet() {
    if (pids_.empty() || !pending_.empty()) return false;
    // Reading here also keeps error pipes from filling up between sentences.
    for (std::size_t i = 0; i < errors_.size(); ++i) {
        if (errors_[i] >= 0) readErrors(i);
    }
    pollfd output{output_, POLLIN, 0};
    if (::poll(&output, 1, 0) != 0) return false; // an answer nobody asked for, or the end of the output
    noteEndings();
    return std::none_of(endings_.begin(), endings_.end(), [](const auto& ending) { return ending.has_value(); });
}

void ProgramGroup::noteEndings() {
    for (std::size_t i = 0; i < pids_.size(); ++i) {
        if (endings_[i]) continue;
        siginfo_t ending{};
        // WNOWAIT leaves the ended program unreaped, so its pid and the group's number stay
        // reserved. With WNOHANG the call also succeeds when nothing has ended, and si_pid then
        // stays 0.
        if (::waitid(P_PID, static_cast<id_t>(pids_[i]), &ending, WEXITED | WNOHANG | WNOWAIT) == 0 &&
            ending.si_pid == pids_[i])
            endings_[i] = ending;
    }
}

std::optional<std::size_t> ProgramGroup::cause() const {
    std::optional<std::size_t> first;
    for (std::size_t i = 0; i < endings_.size(); ++i) {
        if (!endings_[i]) continue;
        // For SIGPIPE, status 1 and status 0 in that order, the second program is returned. If
        // none ended on its own, the first that ended stands in.
        if (endedOnItsOwn(*endings_[i])) return i;
        if (!first) first = i;
    }
    return first;
}

std::optional<TranslationFailure> ProgramGroup::death(Clock::time_point until) {
    // A program's output closes a moment before its ending is reported.
    while (true) {
        noteEndings();
        const auto found = cause();
        // An ending that may be a neighbour's doing does not stop the wait, since the real cause
        // may be reported a moment later.
        if ((found && endedOnItsOwn(*endings_[*found])) || Clock::now() >= until) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // The cause is settled before the group is signalled: programs killed by SIGKILL would
    // otherwise look as if they had ended on their own.
    const std::optional<std::size_t> program = cause();
    signalGroup();
    // Killed programs release their error pipes, so reading normally reaches the end at once; the
    // 200 ms cover a pipe that another process holds open in silence.
    drainErrors(Clock::now() + std::chrono::milliseconds(200));
    std::optional<TranslationFailure> failure;
    if (program)
        failure = failures::programStopped(programName(programs_[*program][0]), endingText(*endings_[*program]),
                                           lastLines_[*program].line());
    stop();
    return failure;
}

std::optional<TranslationFailure> ProgramGroup::finish(Clock::time_point deadline) {
    while (true) {
        noteEndings();
        // This loop drains no pipe, so the output should have been read to its end beforehand; a
        // program blocked on a full pipe would not end before the deadline.
        if (std::all_of(endings_.begin(), endings_.end(), [](const auto& ending) { return ending.has_value(); })) break;
        if (Clock::now() >= deadline) {
            stop();
            return failures::late();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    drainErrors(std::min(deadline, Clock::now() + std::chrono::milliseconds(200)));
    std::optional<TranslationFailure> failure;
    const std::optional<std::size_t> program = cause();
    // When all went well, cause() still returns the first program, which this test filters out. A
    // lone SIGPIPE ending is reported as a failure here.
    if (program && !exitedCleanly(*endings_[*program]))
        failure = failures::programStopped(programName(programs_[*program][0]), endingText(*endings_[*program]),
                                           lastLines_[*program].line());
    stop();
    return failure;
}

void ProgramGroup::readErrors(std::size_t program) {
    char buffer[4096];
    // One read per call, on a descriptor that must still be open. At the end of the pipe the entry
    // becomes -1 but keeps its place, so indexes still match the programs.
    const ssize_t n = ::read(errors_[program], buffer, sizeof buffer);
    if (n > 0) lastLines_[program].add(std::string_view(buffer, static_cast<std::size_t>(n)));
    else if (n == 0 || (errno != EAGAIN && errno != EINTR)) Pipe::close(errors_[program]);
}

void ProgramGroup::drainErrors(Clock::time_point until) {
    while (true) {
        std::vector<pollfd> fds;
        std::vector<std::size_t> programOf;
        for (std::size_t i = 0; i < errors_.size(); ++i) {
            if (errors_[i] < 0) continue;
            fds.push_back({errors_[i], POLLIN, 0});
            programOf.push_back(i);
        }
        // Stops when no error pipe is open, when time runs out, or when poll fails, an
        // interruption included.
        if (fds.empty() || ::poll(fds.data(), fds.size(), millisecondsUntil(until)) <= 0) return;
        for (std::size_t i = 0; i < fds.size(); ++i) {
            if (fds[i].revents != 0) readErrors(programOf[i]);
        }
    }
}

void ProgramGroup::stop() {
    {
        // Nothing signals the group once it is cleared, so reaping cannot let its number be handed
        // out again under a pending kill.
        std::lock_guard lock(mutex_);
        if (group_ > 0) ::kill(-group_, SIGKILL);
        group_ = 0;
    }
    Pipe::close(input_);
    Pipe::close(output_);
    for (int& fd : errors_) Pipe::close(fd);
    errors_.clear();
    // The kill above must come first, or waitpid could block on a program that is still running.
    // With pids_ emptied afterwards, a repeated stop() has nothing to reap.
    for (pid_t pid : pids_) {
        while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
    }
    pids_.clear();
    endings_.clear();
    pending_.clear();
}

} // namespace tavik::platform::apertium
