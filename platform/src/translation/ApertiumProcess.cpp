#include "translation/ApertiumProcess.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <utility>

extern char** environ;

namespace tavik::platform::apertium {

Pipe::Pipe(Pipe&& other) noexcept : read(std::exchange(other.read, -1)), write(std::exchange(other.write, -1)) {}

Pipe& Pipe::operator=(Pipe&& other) noexcept {
    if (this != &other) {
        close(read);
        close(write);
        read = std::exchange(other.read, -1);
        write = std::exchange(other.write, -1);
    }
    return *this;
}

Pipe::~Pipe() {
    close(read);
    close(write);
}

bool Pipe::open() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return false;
    read = fds[0];
    write = fds[1];
    return true;
}

void Pipe::close(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

void blockPipeSignal() {
    sigset_t pipeSignal;
    sigemptyset(&pipeSignal);
    sigaddset(&pipeSignal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipeSignal, nullptr);
}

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

TranslatorEnvironment::TranslatorEnvironment() {
    for (char** entry = environ; entry && *entry; ++entry) {
        const std::string_view text(*entry);
        const std::string_view name = text.substr(0, text.find('='));
        if (name == "LANG" || name == "LANGUAGE" || name.starts_with("LC_")) continue;
        entries_.emplace_back(text);
    }
    entries_.emplace_back("LANG=C.UTF-8");
    entries_.emplace_back("LC_ALL=C.UTF-8");
    for (auto& entry : entries_) pointers_.push_back(entry.data());
    pointers_.push_back(nullptr);
}

void LastLine::add(std::string_view chunk) {
    constexpr std::size_t longest = 400; // enough to say what went wrong
    for (char c : chunk) {
        if (c == '\n' || c == '\r') {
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

std::string tidied(std::string_view output) {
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

std::string programName(std::string_view path) {
    const std::size_t slash = path.rfind('/');
    return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::string exitDescription(int code, int status) {
    return code == CLD_EXITED ? "exited with status " + std::to_string(status)
                              : "was killed by signal " + std::to_string(status);
}

} // namespace tavik::platform::apertium
