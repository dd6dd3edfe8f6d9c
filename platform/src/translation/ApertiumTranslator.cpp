#include "translation/ApertiumModes.h"
#include "translation/SystemTranslator.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>
#include <utility>

extern char** environ;

namespace tavik::platform {

std::string_view rawValue(TranslationPairStatus status) noexcept {
    switch (status) {
    case TranslationPairStatus::installed: return "installed";
    case TranslationPairStatus::supported: return "supported";
    case TranslationPairStatus::unsupported: return "unsupported";
    }
    return "unsupported";
}

namespace {

using apertium::Mode;

// State of one apertium run, shared by its worker thread and its canceller.
struct Run {
    std::mutex mutex;
    pid_t group = 0; // process group of the running pipeline; 0 before start and after exit
    bool cancelled = false;

    void cancel() {
        std::lock_guard lock(mutex);
        cancelled = true;
        if (group > 0) ::kill(-group, SIGKILL);
    }
};

struct Pipe {
    int read = -1;
    int write = -1;
    bool open() {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) return false;
        read = fds[0];
        write = fds[1];
        return true;
    }
    static void close(int& fd) {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
    ~Pipe() {
        close(read);
        close(write);
    }
};

struct Outcome {
    std::string text;
    std::optional<TranslationFailure> failure;
};

TranslationFailure failure(std::string code, std::string message) { return {std::move(code), std::move(message)}; }

// Writing to a pipeline that died must fail with EPIPE, not stop the process; a signal raised for
// this thread dies with it.
void blockPipeSignal() {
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
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
}

std::vector<char*> argumentPointers(const std::vector<std::string>& argv) {
    std::vector<char*> args;
    for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    return args;
}

// Runs `argv` in its own process group with `input` on standard input; never through a shell.
// Apertium leaves a double space where it drops a word (a subject pronoun, say) and ends with a
// line break: collapse whitespace runs to one space and trim, so captions read as plain text.
std::string tidied(const std::string& output) {
    std::string text;
    text.reserve(output.size());
    bool space = false;
    for (char c : output) {
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
            space = !text.empty();
            continue;
        }
        if (space) text += ' ';
        space = false;
        text += c;
    }
    return text;
}

Outcome runApertium(const std::vector<std::string>& argv, const std::string& input, std::size_t maximumOutput,
                    std::chrono::milliseconds deadline, Run& run) {
    const auto giveUp = std::chrono::steady_clock::now() + deadline;
    blockPipeSignal();

    Pipe in, out, err;
    if (!in.open() || !out.open() || !err.open())
        return {{}, failure("translation_process", "Cannot start the system translator")};

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in.read, STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out.write, STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err.write, STDERR_FILENO);
    initSpawnAttributes(attributes, 0);
    std::vector<char*> args = argumentPointers(argv);

    pid_t pid = 0;
    int spawned;
    {
        std::lock_guard lock(run.mutex);
        spawned = run.cancelled ? ECANCELED : posix_spawn(&pid, args[0], &actions, &attributes, args.data(), environ);
        if (spawned == 0) run.group = pid;
    }
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (spawned == ECANCELED) return {{}, failure("translation_cancelled", "Translation was cancelled")};
    if (spawned != 0) return {{}, failure("translation_process", "Cannot start the system translator")};
    Pipe::close(in.read);
    Pipe::close(out.write);
    Pipe::close(err.write);
    ::fcntl(in.write, F_SETFL, O_NONBLOCK);

    std::string output;
    std::size_t written = 0;
    bool tooLarge = false;
    bool late = false;
    if (input.empty()) Pipe::close(in.write);
    while (out.read >= 0 || err.read >= 0) {
        pollfd fds[3];
        nfds_t count = 0;
        auto watch = [&](int fd, short events) {
            if (fd >= 0) fds[count++] = pollfd{fd, events, 0};
        };
        watch(out.read, POLLIN);
        watch(err.read, POLLIN);
        watch(in.write, POLLOUT);
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(giveUp - std::chrono::steady_clock::now());
        const int ready = ::poll(fds, count, static_cast<int>(std::max<std::int64_t>(left.count(), 0)));
        if (ready < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (ready == 0) {
            // One stalled run must not hold up every later sentence.
            late = true;
            ::kill(-pid, SIGKILL);
            break;
        }
        for (nfds_t i = 0; i < count; ++i) {
            if (fds[i].revents == 0) continue;
            if (fds[i].fd == in.write) {
                const ssize_t n = ::write(in.write, input.data() + written, input.size() - written);
                if (n > 0) written += static_cast<std::size_t>(n);
                if ((n < 0 && errno != EAGAIN && errno != EINTR) || written == input.size()) Pipe::close(in.write);
                continue;
            }
            char buffer[8192];
            const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
            if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
            if (n <= 0) {
                Pipe::close(fds[i].fd == out.read ? out.read : err.read);
                continue;
            }
            if (fds[i].fd != out.read) continue; // diagnostics are drained, not kept
            if (output.size() + static_cast<std::size_t>(n) > maximumOutput) {
                tooLarge = true;
                ::kill(-pid, SIGKILL);
                Pipe::close(out.read);
                continue;
            }
            output.append(buffer, static_cast<std::size_t>(n));
        }
    }
    Pipe::close(in.write);
    Pipe::close(out.read);
    Pipe::close(err.read);

    // Wait for the exit without reaping, so that a cancel racing with it can never signal a
    // process group whose number has been handed out again.
    siginfo_t exited{};
    while (::waitid(P_PID, static_cast<id_t>(pid), &exited, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
    }
    bool cancelled;
    {
        std::lock_guard lock(run.mutex);
        run.group = 0;
        cancelled = run.cancelled;
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (cancelled) return {{}, failure("translation_cancelled", "Translation was cancelled")};
    if (late) return {{}, failure("translation_timeout", "The system translator did not answer in time")};
    if (tooLarge) return {{}, failure("translation_output", "The system translator's output exceeds its size limit")};
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return {{}, failure("translation_process", "The system translator failed")};
    return {tidied(output), std::nullopt};
}

// Text in the translator's stream format, ended by the NUL that flushes the pipeline: the
// characters the format reserves are escaped (as the apertium command's text reader does), and a NUL inside the text (it would end the
// sentence early and leave an answer behind for the next run) becomes a blank.
std::string streamText(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 8);
    for (char c : text) {
        if (c == '\0') c = ' ';
        if (c == '~') {
            out += "[~]"; // a format block, so the post-generator leaves it alone
            continue;
        }
        if (std::string_view("[]^$/\\@<>{}").find(c) != std::string_view::npos) out += '\\';
        out += c;
    }
    out += "\n";
    out += '\0';
    return out;
}

// The stream format back to text: escapes undone, the brackets of format blocks dropped.
std::string plainText(std::string_view stream) {
    std::string out;
    out.reserve(stream.size());
    bool escaped = false;
    for (char c : stream) {
        if (escaped) {
            out += c;
            escaped = false;
        } else if (c == '\\') {
            escaped = true;
        } else if (c != '[' && c != ']') {
            out += c;
        }
    }
    return out;
}

// One long-lived pipeline of a mode's programs, each flushing at a NUL, all in one process group.
// Runs one sentence at a time; a run that fails (deadline, dead program, cancel) stops the whole
// pipeline and the next run starts a fresh one.
class Pipeline {
public:
    explicit Pipeline(std::vector<std::vector<std::string>> stages) : stages_(std::move(stages)) {}
    ~Pipeline() { shutdown(); }
    Pipeline(const Pipeline&) = delete;
    Pipeline& operator=(const Pipeline&) = delete;

    Outcome run(const std::string& text, std::size_t maximumOutput, std::chrono::milliseconds deadline, Run& run) {
        std::lock_guard serial(runMutex_);
        const auto giveUp = std::chrono::steady_clock::now() + deadline;
        blockPipeSignal();
        if (closedNow()) return {{}, failure("translation_cancelled", "The translator was closed")};
        if (pids_.empty()) {
            std::string why;
            if (!startLocked(why)) return {{}, failure("translation_process", why)};
        }
        {
            std::lock_guard lock(run.mutex);
            if (run.cancelled) return {{}, failure("translation_cancelled", "Translation was cancelled")};
            run.group = pids_.front();
        }

        const std::string input = streamText(text);
        std::size_t written = 0;
        std::string output;
        bool answered = false, late = false, tooLarge = false, dead = false, leftover = false;
        while (!answered && !dead && !tooLarge) {
            pollfd fds[2] = {{output_, POLLIN, 0}, {input_, POLLOUT, 0}};
            const nfds_t count = written < input.size() ? 2 : 1;
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(giveUp - std::chrono::steady_clock::now());
            const int ready = ::poll(fds, count, static_cast<int>(std::max<std::int64_t>(left.count(), 0)));
            if (ready < 0) {
                if (errno == EINTR) continue;
                dead = true;
                break;
            }
            if (ready == 0) {
                late = true;
                break;
            }
            if (count == 2 && fds[1].revents != 0) {
                const ssize_t n = ::write(input_, input.data() + written, input.size() - written);
                if (n > 0) written += static_cast<std::size_t>(n);
                else if (n < 0 && errno != EAGAIN && errno != EINTR) dead = true;
            }
            if (fds[0].revents == 0) continue;
            char buffer[8192];
            const ssize_t n = ::read(output_, buffer, sizeof buffer);
            if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
            if (n <= 0) {
                dead = true;
                break;
            }
            const std::string_view chunk(buffer, static_cast<std::size_t>(n));
            const std::size_t end = chunk.find('\0');
            output.append(chunk.substr(0, end));
            if (output.size() > maximumOutput) tooLarge = true;
            if (end != std::string_view::npos) {
                answered = true;
                // An answer nobody asked for would be taken for the next sentence's.
                leftover = end + 1 < chunk.size();
            }
        }

        bool cancelled;
        {
            std::lock_guard lock(run.mutex);
            run.group = 0;
            cancelled = run.cancelled;
        }
        const std::string deadReason = dead && !cancelled && !closedNow() ? exitedStage(giveUp) : std::string();
        if (!answered || tooLarge || leftover || cancelled) stopLocked();
        if (cancelled) return {{}, failure("translation_cancelled", "Translation was cancelled")};
        if (closedNow()) return {{}, failure("translation_cancelled", "The translator was closed")};
        // One stalled run must not hold up every later sentence.
        if (late) return {{}, failure("translation_timeout", "The system translator did not answer in time")};
        if (tooLarge) return {{}, failure("translation_output", "The system translator's output exceeds its size limit")};
        if (dead) return {{}, failure("translation_process", deadReason)};
        return {tidied(plainText(output)), std::nullopt};
    }

    // Stops the pipeline for good: a running sentence ends as cancelled, later ones fail.
    void shutdown() {
        {
            std::lock_guard lock(stateMutex_);
            closed_ = true;
            if (group_ > 0) ::kill(-group_, SIGKILL);
        }
        std::lock_guard serial(runMutex_);
        stopLocked();
    }

private:
    bool closedNow() {
        std::lock_guard lock(stateMutex_);
        return closed_;
    }

    bool startLocked(std::string& why) {
        std::vector<Pipe> pipes(stages_.size() + 1);
        for (Pipe& pipe : pipes) {
            if (!pipe.open()) {
                why = "Cannot start the system translator";
                return false;
            }
        }
        for (std::size_t i = 0; i < stages_.size(); ++i) {
            posix_spawn_file_actions_t actions;
            posix_spawnattr_t attributes;
            posix_spawn_file_actions_init(&actions);
            posix_spawn_file_actions_adddup2(&actions, pipes[i].read, STDIN_FILENO);
            posix_spawn_file_actions_adddup2(&actions, pipes[i + 1].write, STDOUT_FILENO);
            // Diagnostics are not read: a long-lived program must never block on a full pipe.
            posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
            initSpawnAttributes(attributes, pids_.empty() ? 0 : pids_.front());
            std::vector<char*> args = argumentPointers(stages_[i]);
            pid_t pid = 0;
            int spawned;
            {
                std::lock_guard lock(stateMutex_);
                spawned = closed_ ? ECANCELED : posix_spawn(&pid, args[0], &actions, &attributes, args.data(), environ);
                if (spawned == 0 && pids_.empty()) group_ = pid;
            }
            posix_spawn_file_actions_destroy(&actions);
            posix_spawnattr_destroy(&attributes);
            if (spawned != 0) {
                why = "Cannot start " + stages_[i][0] + ": " + std::strerror(spawned);
                stopLocked();
                return false;
            }
            pids_.push_back(pid);
            Pipe::close(pipes[i].read);
            Pipe::close(pipes[i + 1].write);
        }
        input_ = std::exchange(pipes.front().write, -1);
        output_ = std::exchange(pipes.back().read, -1);
        ::fcntl(input_, F_SETFL, O_NONBLOCK);
        return true;
    }

    // Which program ended, for the failure's message. A program's output closes a moment before
    // its exit is reported, so this looks again for a little while (never past the run's deadline).
    std::string exitedStage(std::chrono::steady_clock::time_point giveUp) {
        const auto until = std::min(giveUp, std::chrono::steady_clock::now() + std::chrono::milliseconds(200));
        do {
            for (std::size_t i = 0; i < pids_.size(); ++i) {
                siginfo_t exited{};
                if (::waitid(P_PID, static_cast<id_t>(pids_[i]), &exited, WEXITED | WNOHANG | WNOWAIT) == 0 &&
                    exited.si_pid == pids_[i]) {
                    const std::string how = exited.si_code == CLD_EXITED
                                                ? "exited with status " + std::to_string(exited.si_status)
                                                : "was killed by signal " + std::to_string(exited.si_status);
                    return "The system translator's program " + stages_[i][0] + " " + how;
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        } while (std::chrono::steady_clock::now() < until);
        return "The system translator's pipeline closed its output";
    }

    void stopLocked() {
        {
            // Nothing signals the group once it is cleared, so reaping cannot let its number be
            // handed out again under a pending kill.
            std::lock_guard lock(stateMutex_);
            if (group_ > 0) ::kill(-group_, SIGKILL);
            group_ = 0;
        }
        Pipe::close(input_);
        Pipe::close(output_);
        for (pid_t pid : pids_) {
            while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
            }
        }
        pids_.clear();
    }

    const std::vector<std::vector<std::string>> stages_;
    std::mutex runMutex_; // one sentence at a time; guards pids_, input_, output_
    std::vector<pid_t> pids_;
    int input_ = -1;
    int output_ = -1;
    std::mutex stateMutex_; // guards group_ and closed_, for a shutdown from another thread
    pid_t group_ = 0;
    bool closed_ = false;
};

class ApertiumSession final : public TranslatorSession {
public:
    // Without a pipeline each sentence runs the apertium command; with a refusal every
    // translation fails with it.
    ApertiumSession(ApertiumOptions options, std::string mode, std::shared_ptr<Pipeline> pipeline,
                    std::optional<TranslationFailure> refusal)
        : options_(std::move(options)), mode_(std::move(mode)), pipeline_(std::move(pipeline)),
          refusal_(std::move(refusal)) {}
    ~ApertiumSession() override {
        if (pipeline_) pipeline_->shutdown();
    }

    Cancel translate(std::string text, Done done) override {
        if (refusal_) {
            done({}, refusal_);
            return [] {};
        }
        auto run = std::make_shared<Run>();
        const std::size_t limit = options_.maximumOutputBytes;
        const std::chrono::milliseconds deadline = options_.runDeadline;
        if (pipeline_) {
            std::thread([run, pipeline = pipeline_, text = std::move(text), limit, deadline, done = std::move(done)] {
                Outcome outcome = pipeline->run(text, limit, deadline, *run);
                done(std::move(outcome.text), std::move(outcome.failure));
            }).detach();
            return [run] { run->cancel(); };
        }
        std::vector<std::string> argv{options_.executable, "-u", mode_};
        std::thread([run, argv = std::move(argv), text = std::move(text), limit, deadline, done = std::move(done)] {
            Outcome outcome = runApertium(argv, text, limit, deadline, *run);
            done(std::move(outcome.text), std::move(outcome.failure));
        }).detach();
        return [run] { run->cancel(); };
    }

private:
    ApertiumOptions options_;
    std::string mode_;
    std::shared_ptr<Pipeline> pipeline_;
    std::optional<TranslationFailure> refusal_;
};

class ApertiumTranslator final : public SystemTranslator {
public:
    explicit ApertiumTranslator(ApertiumOptions options) : options_(std::move(options)) {}

    std::vector<std::string> supportedLanguages() const override {
        std::vector<std::string> languages = apertium::packagedLanguages();
        for (const Mode& mode : installedModes()) {
            for (const auto* side : {&mode.source, &mode.target}) {
                std::string language = apertium::languageOf(side->code);
                if (std::find(languages.begin(), languages.end(), language) == languages.end())
                    languages.push_back(std::move(language));
            }
        }
        return languages;
    }

    TranslationPairStatus status(std::string_view source, std::string_view target) const override {
        if (apertium::bestMode(installedModes(), source, target)) return TranslationPairStatus::installed;
        const auto from = apertium::localeParts(source);
        const auto to = apertium::localeParts(target);
        return apertium::packageFor(from.language, to.language) ? TranslationPairStatus::supported
                                                                 : TranslationPairStatus::unsupported;
    }

    TranslationConfiguration configuration(std::string_view source, std::string_view target) const override {
        const auto from = apertium::localeParts(source);
        const auto to = apertium::localeParts(target);
        return TranslationConfiguration{std::string(source), std::string(target),
                                        apertium::packageFor(from.language, to.language)};
    }

    std::shared_ptr<TranslatorSession> makeSession(std::string_view source, std::string_view target) override {
        // Only a mode read from the installed list ever reaches the command line.
        auto mode = apertium::bestMode(installedModes(), source, target);
        if (!mode) return nullptr;
        const std::string file = mode->name + ".mode";
        const std::optional<std::string> text = readModeFile(std::filesystem::path(options_.modesDirectory) / file);
        // The apertium command reads the same file: "-u" leaves unknown words unmarked ("-n"),
        // and no tagger option is given.
        apertium::ModePipeline parsed = apertium::parsePipeline(text.value_or(""), "-n", "");
        if (!parsed.refusal.empty())
            return std::make_shared<ApertiumSession>(
                options_, mode->name, nullptr,
                failure("translation_mode_invalid", "The translation mode " + file + " cannot be run: " + parsed.refusal));
        return std::make_shared<ApertiumSession>(options_, mode->name, flushingPipeline(std::move(parsed.stages)),
                                                 std::nullopt);
    }

private:
    static std::optional<std::string> readModeFile(const std::filesystem::path& path) {
        std::ifstream in(path, std::ios::binary);
        if (!in) return std::nullopt;
        std::string text(64 * 1024, '\0');
        in.read(text.data(), static_cast<std::streamsize>(text.size()));
        if (!in.eof()) return std::nullopt; // no mode file is that long
        text.resize(static_cast<std::size_t>(in.gcount()));
        return text;
    }

    // The mode's programs, each with its option to flush at a NUL; nullptr when some program has
    // none (or the mode was unreadable), so the apertium command runs each sentence instead.
    std::shared_ptr<Pipeline> flushingPipeline(std::vector<std::vector<std::string>> stages) const {
        if (stages.empty()) return nullptr;
        for (auto& argv : stages) {
            const auto flush = apertium::nullFlushOption(argv[0]);
            if (!flush) return nullptr;
            if (argv[0].find('/') == std::string::npos)
                argv[0] = (std::filesystem::path(options_.programDirectory) / argv[0]).string();
            else if (argv[0].front() != '/')
                return nullptr;
            if (std::find(argv.begin() + 1, argv.end(), *flush) == argv.end()) argv.insert(argv.begin() + 1, std::string(*flush));
        }
        return std::make_shared<Pipeline>(std::move(stages));
    }

    std::vector<Mode> installedModes() const {
        std::vector<Mode> modes;
        std::error_code error;
        for (const auto& entry : std::filesystem::directory_iterator(options_.modesDirectory, error)) {
            const auto& path = entry.path();
            if (path.extension() != ".mode") continue;
            if (auto mode = apertium::parseMode(path.stem().string())) modes.push_back(std::move(*mode));
        }
        std::sort(modes.begin(), modes.end(), [](const Mode& a, const Mode& b) { return a.name < b.name; });
        return modes;
    }

    ApertiumOptions options_;
};

} // namespace

std::shared_ptr<SystemTranslator> makeApertiumTranslator(ApertiumOptions options) {
    return std::make_shared<ApertiumTranslator>(std::move(options));
}

} // namespace tavik::platform
