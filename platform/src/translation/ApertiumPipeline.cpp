#include "translation/ApertiumPipeline.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <utility>

namespace tavik::platform::apertium {
namespace {

using Clock = std::chrono::steady_clock;

TranslationFailure failure(std::string code, std::string message) { return {std::move(code), std::move(message)}; }

TranslationFailure cancelled() { return failure("translation_cancelled", "Translation was cancelled"); }
TranslationFailure closed() { return failure("translation_cancelled", "The translator was closed"); }

int millisecondsUntil(Clock::time_point until) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now());
    return static_cast<int>(std::max<std::int64_t>(left.count(), 0));
}

// Text in the translator's stream format, ended by the NUL that flushes the pipeline: the
// characters the format reserves are escaped (as the apertium command's text reader does), and a
// NUL inside the text (it would end the sentence early and leave an answer behind for the next run)
// becomes a blank.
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

// A program that dies takes its neighbours with it: the one before gets SIGPIPE when it next
// writes, the ones after read the end of their input and exit cleanly. Those are not the cause.
bool endedOnItsOwn(const siginfo_t& exited) {
    if (exited.si_code == CLD_EXITED) return exited.si_status != 0;
    return exited.si_status != SIGPIPE;
}

} // namespace

struct Pipeline::Request {
    std::string text;
    TranslatorSession::Done done;
    bool reported = false;
};

std::shared_ptr<Pipeline> Pipeline::make(std::vector<std::vector<std::string>> stages, Limits limits) {
    return std::shared_ptr<Pipeline>(new Pipeline(std::move(stages), limits));
}

Pipeline::Pipeline(std::vector<std::vector<std::string>> stages, Limits limits)
    : stages_(std::move(stages)), limits_(limits) {}

Pipeline::~Pipeline() {
    // The worker holds the pipeline while it runs, so it has stopped the programs already; the last
    // holder may be the worker itself.
    if (worker_.joinable()) {
        if (worker_.get_id() == std::this_thread::get_id()) worker_.detach();
        else worker_.join();
    }
}

TranslatorSession::Cancel Pipeline::translate(std::string text, TranslatorSession::Done done) {
    auto request = std::make_shared<Request>(Request{std::move(text), std::move(done)});
    {
        std::unique_lock lock(mutex_);
        if (closed_) {
            lock.unlock();
            request->done({}, closed());
            return [] {};
        }
        queue_.push_back(request);
        if (!worker_.joinable()) worker_ = std::thread([self = shared_from_this()] { self->serve(); });
    }
    wake_.notify_one();
    return [weak = weak_from_this(), request] {
        if (auto self = weak.lock()) self->cancel(request);
    };
}

void Pipeline::cancel(const std::shared_ptr<Request>& request) {
    {
        std::lock_guard lock(mutex_);
        // A running sentence stays where it is: the worker reads its answer and drops it.
        queue_.erase(std::remove(queue_.begin(), queue_.end(), request), queue_.end());
    }
    report(request, {{}, cancelled()});
}

void Pipeline::report(const std::shared_ptr<Request>& request, Outcome outcome) {
    TranslatorSession::Done done;
    {
        std::lock_guard lock(mutex_);
        if (request->reported) return;
        request->reported = true;
        done = std::move(request->done);
    }
    done(std::move(outcome.text), std::move(outcome.failure));
}

void Pipeline::shutdown() {
    std::vector<std::shared_ptr<Request>> ending;
    std::thread worker;
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
        if (group_ > 0) ::kill(-group_, SIGKILL);
        ending.assign(queue_.begin(), queue_.end());
        queue_.clear();
        if (current_) ending.push_back(current_);
        worker = std::move(worker_);
    }
    wake_.notify_all();
    for (const auto& request : ending) report(request, {{}, closed()});
    if (!worker.joinable()) return;
    if (worker.get_id() == std::this_thread::get_id()) worker.detach(); // it stops the programs on its way out
    else worker.join();
}

bool Pipeline::closedNow() {
    std::lock_guard lock(mutex_);
    return closed_;
}

void Pipeline::serve() {
    blockPipeSignal();
    while (true) {
        std::shared_ptr<Request> request;
        {
            std::unique_lock lock(mutex_);
            wake_.wait(lock, [&] { return closed_ || !queue_.empty(); });
            if (closed_) break;
            request = std::move(queue_.front());
            queue_.pop_front();
            current_ = request;
        }
        Outcome outcome = translateOne(request->text);
        {
            std::lock_guard lock(mutex_);
            current_.reset();
        }
        report(request, std::move(outcome));
    }
    stop();
}

Pipeline::Outcome Pipeline::translateOne(const std::string& text) {
    const auto giveUp = Clock::now() + limits_.deadline;
    for (int attempt = 0;; ++attempt) {
        if (closedNow()) return {{}, closed()};
        if (pids_.empty()) {
            std::string why;
            if (!start(why)) return {{}, failure("translation_process", why)};
        }
        std::string answer;
        bool leftover = false;
        switch (exchange(text, giveUp, answer, leftover)) {
        case Exchange::answered:
            // An answer nobody asked for would be taken for the next sentence's.
            if (leftover) stop();
            return {tidied(plainText(answer)), std::nullopt};
        case Exchange::late:
            // One stalled sentence must not hold up every later one.
            stop();
            return {{}, failure("translation_timeout", "The system translator did not answer in time")};
        case Exchange::tooLarge:
            stop();
            return {{}, failure("translation_output", "The system translator's output exceeds its size limit")};
        case Exchange::dead: {
            if (closedNow()) {
                stop();
                return {{}, closed()};
            }
            TranslationFailure death = deathOf(giveUp);
            if (closedNow()) return {{}, closed()};
            if (attempt == 0 && Clock::now() < giveUp) continue;
            return {{}, std::move(death)};
        }
        }
    }
}

Pipeline::Exchange Pipeline::exchange(const std::string& text, Clock::time_point giveUp, std::string& answer,
                                      bool& leftover) {
    const std::string input = streamText(text);
    std::size_t written = 0;
    std::vector<pollfd> fds;
    std::vector<std::size_t> stageOf; // the program of each error descriptor polled
    while (true) {
        fds.clear();
        stageOf.clear();
        fds.push_back({output_, POLLIN, 0});
        const bool writing = written < input.size();
        if (writing) fds.push_back({input_, POLLOUT, 0});
        for (std::size_t i = 0; i < errors_.size(); ++i) {
            if (errors_[i] < 0) continue;
            fds.push_back({errors_[i], POLLIN, 0});
            stageOf.push_back(i);
        }
        const int ready = ::poll(fds.data(), fds.size(), millisecondsUntil(giveUp));
        if (ready < 0) {
            if (errno == EINTR) continue;
            return Exchange::dead;
        }
        if (ready == 0) return Exchange::late;
        const std::size_t firstError = writing ? 2 : 1;
        for (std::size_t i = firstError; i < fds.size(); ++i) {
            if (fds[i].revents != 0) readErrors(stageOf[i - firstError]);
        }
        if (writing && fds[1].revents != 0) {
            const ssize_t n = ::write(input_, input.data() + written, input.size() - written);
            if (n > 0) written += static_cast<std::size_t>(n);
            else if (n < 0 && errno != EAGAIN && errno != EINTR) return Exchange::dead;
        }
        if (fds[0].revents == 0) continue;
        char buffer[8192];
        const ssize_t n = ::read(output_, buffer, sizeof buffer);
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        if (n <= 0) return Exchange::dead;
        const std::string_view chunk(buffer, static_cast<std::size_t>(n));
        const std::size_t end = chunk.find('\0');
        answer.append(chunk.substr(0, end));
        if (answer.size() > limits_.maximumOutputBytes) return Exchange::tooLarge;
        if (end != std::string_view::npos) {
            leftover = end + 1 < chunk.size();
            return Exchange::answered;
        }
    }
}

bool Pipeline::start(std::string& why) {
    std::vector<Pipe> links(stages_.size() + 1);
    std::vector<Pipe> errors(stages_.size());
    for (Pipe& pipe : links) {
        if (!pipe.open()) why = "Cannot start the system translator";
    }
    for (Pipe& pipe : errors) {
        if (!pipe.open()) why = "Cannot start the system translator";
    }
    if (!why.empty()) return false;
    const TranslatorEnvironment environment;
    for (std::size_t i = 0; i < stages_.size(); ++i) {
        posix_spawn_file_actions_t actions;
        posix_spawnattr_t attributes;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, links[i].read, STDIN_FILENO);
        posix_spawn_file_actions_adddup2(&actions, links[i + 1].write, STDOUT_FILENO);
        posix_spawn_file_actions_adddup2(&actions, errors[i].write, STDERR_FILENO);
        initSpawnAttributes(attributes, pids_.empty() ? 0 : pids_.front());
        std::vector<char*> args = argumentPointers(stages_[i]);
        pid_t pid = 0;
        int spawned;
        {
            std::lock_guard lock(mutex_);
            spawned = closed_ ? ECANCELED
                              : posix_spawn(&pid, args[0], &actions, &attributes, args.data(), environment.get());
            if (spawned == 0 && pids_.empty()) group_ = pid;
        }
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attributes);
        if (spawned != 0) {
            why = "Cannot start " + stages_[i][0] + ": " + std::strerror(spawned);
            stop();
            return false;
        }
        pids_.push_back(pid);
        Pipe::close(links[i].read);
        Pipe::close(links[i + 1].write);
        Pipe::close(errors[i].write);
        errors_.push_back(std::exchange(errors[i].read, -1));
        ::fcntl(errors_.back(), F_SETFL, O_NONBLOCK);
    }
    lastLines_.assign(stages_.size(), LastLine());
    input_ = std::exchange(links.front().write, -1);
    output_ = std::exchange(links.back().read, -1);
    ::fcntl(input_, F_SETFL, O_NONBLOCK);
    return true;
}

void Pipeline::readErrors(std::size_t stage) {
    char buffer[4096];
    const ssize_t n = ::read(errors_[stage], buffer, sizeof buffer);
    if (n > 0) lastLines_[stage].add(std::string_view(buffer, static_cast<std::size_t>(n)));
    else if (n == 0 || (errno != EAGAIN && errno != EINTR)) Pipe::close(errors_[stage]);
}

TranslationFailure Pipeline::deathOf(Clock::time_point giveUp) {
    // A program's output closes a moment before its exit is reported: look again for a little
    // while (never past the sentence's deadline) for the program that ended on its own.
    const auto until = std::min(giveUp, Clock::now() + std::chrono::milliseconds(200));
    std::optional<std::size_t> stage;
    siginfo_t how{};
    do {
        for (std::size_t i = 0; i < pids_.size(); ++i) {
            siginfo_t exited{};
            if (::waitid(P_PID, static_cast<id_t>(pids_[i]), &exited, WEXITED | WNOHANG | WNOWAIT) != 0 ||
                exited.si_pid != pids_[i])
                continue;
            const bool cause = endedOnItsOwn(exited);
            if (!stage || (cause && !endedOnItsOwn(how))) {
                stage = i;
                how = exited;
            }
            if (cause) break;
        }
        if (stage && endedOnItsOwn(how)) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    } while (Clock::now() < until);

    // What the programs still had to say, up to the end of their error output.
    {
        std::lock_guard lock(mutex_);
        if (group_ > 0) ::kill(-group_, SIGKILL);
    }
    const auto drained = Clock::now() + std::chrono::milliseconds(200);
    while (Clock::now() < drained) {
        std::vector<pollfd> fds;
        std::vector<std::size_t> stageOf;
        for (std::size_t i = 0; i < errors_.size(); ++i) {
            if (errors_[i] < 0) continue;
            fds.push_back({errors_[i], POLLIN, 0});
            stageOf.push_back(i);
        }
        if (fds.empty() || ::poll(fds.data(), fds.size(), millisecondsUntil(drained)) <= 0) break;
        for (std::size_t i = 0; i < fds.size(); ++i) {
            if (fds[i].revents != 0) readErrors(stageOf[i]);
        }
    }

    TranslationFailure death = failure("translation_process", "The system translator's pipeline closed its output");
    if (stage) {
        const std::string program = programName(stages_[*stage][0]);
        const std::string ending = exitDescription(how.si_code, how.si_status);
        const std::string line = lastLines_[*stage].line();
        death = failure("translation_program_stopped", "The system translator's program " + program + " " + ending +
                                                           (line.empty() ? "" : ": " + line));
        death.arguments = {{"program", program}, {"detail", line.empty() ? ending : line}};
    }
    stop();
    return death;
}

void Pipeline::stop() {
    {
        // Nothing signals the group once it is cleared, so reaping cannot let its number be
        // handed out again under a pending kill.
        std::lock_guard lock(mutex_);
        if (group_ > 0) ::kill(-group_, SIGKILL);
        group_ = 0;
    }
    Pipe::close(input_);
    Pipe::close(output_);
    for (int& fd : errors_) Pipe::close(fd);
    errors_.clear();
    for (pid_t pid : pids_) {
        while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
    }
    pids_.clear();
}

} // namespace tavik::platform::apertium
