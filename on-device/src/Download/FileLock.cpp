#include "Download/FileLock.hpp"

#include <cerrno>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <sys/file.h>
#include <sys/stat.h>
#include <system_error>
#include <thread>
#include <unistd.h>

#include "Async/Task.hpp"

namespace TavikOnDevice {
namespace {

// Who holds a lock in this process: the current task, or the thread outside tasks.
using Owner = std::pair<const void*, std::thread::id>;

Owner currentOwner() {
    if (const void* task = TavikServices::detail::currentTask()) return {task, std::thread::id()};
    return {nullptr, std::this_thread::get_id()};
}

struct Held {
    Owner owner;
    int fd = -1;
    int depth = 0;
};

std::mutex registryMutex;
std::map<std::filesystem::path, Held>& registry() {
    static std::map<std::filesystem::path, Held> held;
    return held;
}

// One attempt: true when taken (or re-entered), false when another owner holds it.
bool tryTake(const std::filesystem::path& file, mode_t mode) {
    std::lock_guard guard(registryMutex);
    auto& held = registry();
    Owner me = currentOwner();
    if (auto it = held.find(file); it != held.end()) {
        if (it->second.owner != me) return false;
        ++it->second.depth;
        return true;
    }
    std::filesystem::create_directories(file.parent_path());
    int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, mode);
    if (fd < 0) throw std::system_error(errno, std::generic_category(), "open lock " + file.string());
    // The mode is the lock's, not the umask's; a lock file of another user keeps its own.
    (void)::fchmod(fd, mode);
    while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        int error = errno;
        if (error == EINTR) continue;
        ::close(fd);
        if (error == EWOULDBLOCK) return false;
        throw std::system_error(error, std::generic_category(), "lock " + file.string());
    }
    held.emplace(file, Held{me, fd, 1});
    return true;
}

} // namespace

FileLock::FileLock(std::filesystem::path path, Options options) : file_(std::move(path)) {
    file_ += ".lock";
    for (int attempt = 0;; ++attempt) {
        if (tryTake(file_, options.mode)) return;
        if (attempt >= options.maximumRetries)
            throw std::system_error(EWOULDBLOCK, std::generic_category(), "lock " + file_.string() + " is held");
        std::this_thread::sleep_for(options.retryDelay);
    }
}

FileLock::~FileLock() {
    std::lock_guard guard(registryMutex);
    auto& held = registry();
    auto it = held.find(file_);
    if (it == held.end() || --it->second.depth > 0) return;
    ::flock(it->second.fd, LOCK_UN);
    ::close(it->second.fd);
    held.erase(it);
}

} // namespace TavikOnDevice
