#include "translation/ApertiumModes.h"
#include "translation/ApertiumPipeline.h"
#include "translation/ApertiumProcess.h"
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
#include <vector>
#include <utility>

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
using apertium::Pipe;
using apertium::Pipeline;

// State of one run of the apertium command, shared by its worker thread and its canceller.
struct Run {
    std::mutex mutex;
    pid_t group = 0; // process group of the running command; 0 before start and after exit
    bool cancelled = false;

    void cancel() {
        std::lock_guard lock(mutex);
        cancelled = true;
        if (group > 0) ::kill(-group, SIGKILL);
    }
};

struct Outcome {
    std::string text;
    std::optional<TranslationFailure> failure;
};

TranslationFailure failure(std::string code, std::string message) { return {std::move(code), std::move(message)}; }

// Runs `argv` in its own process group with `input` on standard input; never through a shell.
Outcome runApertium(const std::vector<std::string>& argv, const std::string& input, std::size_t maximumOutput,
                    std::chrono::milliseconds deadline, Run& run) {
    const auto giveUp = std::chrono::steady_clock::now() + deadline;
    apertium::blockPipeSignal();

    Pipe in, out, err;
    if (!in.open() || !out.open() || !err.open())
        return {{}, failure("translation_process", "Cannot start the system translator")};

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in.read, STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out.write, STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err.write, STDERR_FILENO);
    apertium::initSpawnAttributes(attributes, 0);
    std::vector<char*> args = apertium::argumentPointers(argv);
    const apertium::TranslatorEnvironment environment;

    pid_t pid = 0;
    int spawned;
    {
        std::lock_guard lock(run.mutex);
        spawned = run.cancelled ? ECANCELED
                                : posix_spawn(&pid, args[0], &actions, &attributes, args.data(), environment.get());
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
    apertium::LastLine lastError;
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
            if (fds[i].fd != out.read) {
                lastError.add(std::string_view(buffer, static_cast<std::size_t>(n)));
                continue;
            }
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
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        const std::string program = apertium::programName(argv[0]);
        const std::string ending = WIFEXITED(status) ? apertium::exitDescription(CLD_EXITED, WEXITSTATUS(status))
                                                     : apertium::exitDescription(CLD_KILLED, WTERMSIG(status));
        const std::string line = lastError.line();
        TranslationFailure stopped = failure("translation_program_stopped", "The system translator's program " + program +
                                                                                " " + ending + (line.empty() ? "" : ": " + line));
        stopped.arguments = {{"program", program}, {"detail", line.empty() ? ending : line}};
        return {{}, std::move(stopped)};
    }
    return {apertium::tidied(output), std::nullopt};
}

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
        if (pipeline_) return pipeline_->translate(std::move(text), std::move(done));
        auto run = std::make_shared<Run>();
        const std::size_t limit = options_.maximumOutputBytes;
        const std::chrono::milliseconds deadline = options_.runDeadline;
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
        return Pipeline::make(std::move(stages), {options_.maximumOutputBytes, options_.runDeadline});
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
