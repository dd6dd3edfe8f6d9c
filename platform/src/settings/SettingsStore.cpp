#include "settings/SettingsStore.h"

#include <cerrno>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tavik::platform {
namespace {

// Settings are small documents; anything larger is not ours.
constexpr std::size_t maxValueBytes = 16 * 1024 * 1024;

[[noreturn]] void throwErrno(const std::string& what) {
    throw std::system_error(errno, std::generic_category(), what);
}

class FileDescriptor {
public:
    explicit FileDescriptor(int fd) : fd_(fd) {}
    ~FileDescriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    int get() const { return fd_; }
    // Closes now so that a failing close is reported.
    int release() {
        int result = ::close(fd_);
        fd_ = -1;
        return result;
    }

private:
    int fd_;
};

void makeDirectories(const std::string& path) {
    if (path.empty()) return;
    std::string::size_type next = 1;
    while (true) {
        next = path.find('/', next);
        std::string prefix = path.substr(0, next);
        if (::mkdir(prefix.c_str(), 0700) != 0 && errno != EEXIST) throwErrno("Cannot create " + prefix);
        if (next == std::string::npos) return;
        ++next;
    }
}

void writeAll(int fd, std::string_view bytes, const std::string& path) {
    while (!bytes.empty()) {
        ssize_t written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0) {
            if (errno == EINTR) continue;
            throwErrno("Cannot write " + path);
        }
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
}

void syncDirectory(const std::string& directory) {
    FileDescriptor fd(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.get() < 0 || ::fsync(fd.get()) != 0) throwErrno("Cannot sync " + directory);
}

} // namespace

void SettingsStore::checkKey(std::string_view key) {
    bool ok = !key.empty() && key.size() <= 200 && key.front() != '.';
    for (char c : key) {
        bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
                       c == '-';
        ok = ok && allowed;
    }
    if (!ok) throw std::invalid_argument("Invalid settings key \"" + std::string(key) + "\"");
}

// --- FileSettingsStore ---------------------------------------------------------------------------

FileSettingsStore::FileSettingsStore(std::string directory) : directory_(std::move(directory)) {
    while (directory_.size() > 1 && directory_.back() == '/') directory_.pop_back();
}

std::string FileSettingsStore::standardDirectory(const std::map<std::string, std::string>& environment) {
    auto it = environment.find("XDG_CONFIG_HOME");
    if (it != environment.end() && !it->second.empty() && it->second.front() == '/') return it->second + "/tavik";
    it = environment.find("HOME");
    std::string home = it != environment.end() && !it->second.empty() ? it->second : std::string("/");
    if (home.back() == '/') home.pop_back();
    return home + "/.config/tavik";
}

std::string FileSettingsStore::location(std::string_view key) const { return directory_ + "/" + std::string(key); }

std::optional<std::string> FileSettingsStore::data(std::string_view key) {
    checkKey(key);
    std::lock_guard lock(mutex_);
    if (auto it = cache_.find(key); it != cache_.end()) return it->second;

    const std::string path = location(key);
    FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) {
        if (errno != ENOENT) throwErrno("Cannot read " + path);
        cache_.emplace(std::string(key), std::nullopt);
        return std::nullopt;
    }
    std::string bytes;
    char buffer[8192];
    while (true) {
        ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
        if (got < 0) {
            if (errno == EINTR) continue;
            throwErrno("Cannot read " + path);
        }
        if (got == 0) break;
        bytes.append(buffer, static_cast<std::size_t>(got));
        if (bytes.size() > maxValueBytes) {
            errno = EFBIG;
            throwErrno("Cannot read " + path);
        }
    }
    cache_.emplace(std::string(key), bytes);
    return bytes;
}

void FileSettingsStore::set(std::string_view key, std::string_view bytes) {
    checkKey(key);
    std::lock_guard lock(mutex_);
    makeDirectories(directory_);
    const std::string path = location(key);
    std::string temporary = directory_ + "/." + std::string(key) + ".XXXXXX";
    FileDescriptor fd(::mkostemp(temporary.data(), O_CLOEXEC));
    if (fd.get() < 0) throwErrno("Cannot create a temporary file in " + directory_);
    try {
        if (::fchmod(fd.get(), 0600) != 0) throwErrno("Cannot set the mode of " + temporary);
        writeAll(fd.get(), bytes, temporary);
        if (::fsync(fd.get()) != 0) throwErrno("Cannot sync " + temporary);
        if (fd.release() != 0) throwErrno("Cannot close " + temporary);
        if (::rename(temporary.c_str(), path.c_str()) != 0) throwErrno("Cannot replace " + path);
    } catch (...) {
        ::unlink(temporary.c_str());
        throw;
    }
    cache_.insert_or_assign(std::string(key), std::string(bytes));
    syncDirectory(directory_);
}

void FileSettingsStore::remove(std::string_view key) {
    checkKey(key);
    std::lock_guard lock(mutex_);
    const std::string path = location(key);
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) throwErrno("Cannot remove " + path);
    cache_.insert_or_assign(std::string(key), std::nullopt);
}

// --- MemorySettingsStore -------------------------------------------------------------------------

std::optional<std::string> MemorySettingsStore::data(std::string_view key) {
    checkKey(key);
    std::lock_guard lock(mutex_);
    auto it = values_.find(key);
    if (it == values_.end()) return std::nullopt;
    return it->second;
}

void MemorySettingsStore::set(std::string_view key, std::string_view bytes) {
    checkKey(key);
    std::lock_guard lock(mutex_);
    if (failWrites_) throw std::system_error(EIO, std::generic_category(), "Cannot write " + std::string(key));
    values_.insert_or_assign(std::string(key), std::string(bytes));
    ++writes_;
}

void MemorySettingsStore::remove(std::string_view key) {
    checkKey(key);
    std::lock_guard lock(mutex_);
    if (failWrites_) throw std::system_error(EIO, std::generic_category(), "Cannot remove " + std::string(key));
    values_.erase(std::string(key));
}

std::string MemorySettingsStore::location(std::string_view key) const { return std::string(key); }

void MemorySettingsStore::failWrites(bool fail) {
    std::lock_guard lock(mutex_);
    failWrites_ = fail;
}

std::size_t MemorySettingsStore::writes() const {
    std::lock_guard lock(mutex_);
    return writes_;
}

} // namespace tavik::platform
