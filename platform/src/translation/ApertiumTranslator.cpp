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
#include <chrono>
#include <filesystem>
#include <mutex>
#include <thread>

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
    // Writing to a pipeline that died must fail with EPIPE, not stop the process; a signal raised
    // for this thread dies with it.
    sigset_t pipeSignal;
    sigemptyset(&pipeSignal);
    sigaddset(&pipeSignal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipeSignal, nullptr);

    Pipe in, out, err;
    if (!in.open() || !out.open() || !err.open())
        return {{}, failure("translation_process", "Cannot start the system translator")};

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in.read, STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out.write, STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err.write, STDERR_FILENO);
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setpgroup(&attributes, 0);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

    std::vector<char*> args;
    for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);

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

class ApertiumSession final : public TranslatorSession {
public:
    ApertiumSession(ApertiumOptions options, std::string mode) : options_(std::move(options)), mode_(std::move(mode)) {}

    Cancel translate(std::string text, Done done) override {
        auto run = std::make_shared<Run>();
        std::vector<std::string> argv{options_.executable, "-u", mode_};
        const std::size_t limit = options_.maximumOutputBytes;
        const std::chrono::milliseconds deadline = options_.runDeadline;
        std::thread([run, argv = std::move(argv), text = std::move(text), limit, deadline, done = std::move(done)] {
            Outcome outcome = runApertium(argv, text, limit, deadline, *run);
            done(std::move(outcome.text), std::move(outcome.failure));
        }).detach();
        return [run] { run->cancel(); };
    }

private:
    ApertiumOptions options_;
    std::string mode_;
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
        return std::make_shared<ApertiumSession>(options_, mode->name);
    }

private:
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
