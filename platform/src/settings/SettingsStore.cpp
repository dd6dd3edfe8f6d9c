/*
 * Stores byte values under checked keys, as files in one folder or in a map in memory, and calls
 * watchers when a value changes. A change on disk takes the store's mutex first and the folder's
 * lock second, then touches the files; reading takes neither, because a write swaps in a whole
 * file by renaming it. File watches learn of changes from inotify on a thread of their own, while
 * the memory store calls its watches itself, once its data mutex is released.
 */
#include "settings/SettingsStore.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <thread>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tavik::platform {
namespace {

// Settings are small documents; anything larger is not ours.
constexpr std::size_t maxValueBytes = 16 * 1024 * 1024;

// Takes the exception's code from errno, so no other system call may come between the failure and
// this one; code that picks its own error assigns errno first.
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
        // Cleared even after a failed close, so that the destructor does not close the number
        // again: another thread may have been given it by then.
        fd_ = -1;
        return result;
    }

private:
    int fd_;
};

// Creates each missing level in turn: "/a/b/c" gives "/a", "/a/b" and "/a/b/c". The search starts
// at 1 so that a leading slash does not give an empty first prefix. Levels that exist are passed
// over.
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

// False only when the folder is missing: nothing is stored there then.
bool folderExists(const std::string& directory) {
    struct stat info {};
    return ::stat(directory.c_str(), &info) == 0 || errno != ENOENT;
}

void syncDirectory(const std::string& directory) {
    FileDescriptor fd(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.get() < 0 || ::fsync(fd.get()) != 0) throwErrno("Cannot sync " + directory);
}

} // namespace

// With no "/" and no leading ".", a key cannot lead out of the folder or equal a temporary file's
// name. The limit of 200 leaves room for the temporary form, which adds 8 characters: 208, within
// the usual 255 for a file name.
void SettingsStore::checkKey(std::string_view key) {
    bool ok = !key.empty() && key.size() <= 200 && key.front() != '.';
    for (char c : key) {
        bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
                       c == '-';
        ok = ok && allowed;
    }
    if (!ok) throw std::invalid_argument("Invalid settings key \"" + std::string(key) + "\"");
}

// Matches the three codes readValue sets itself: EFBIG, EISDIR and EINVAL. Other errors, such as a
// refused permission, may pass with time and give false.
bool SettingsStore::unusableValue(const std::system_error& error) noexcept {
    return error.code() == std::errc::file_too_large || error.code() == std::errc::is_a_directory ||
           error.code() == std::errc::invalid_argument;
}

// --- FileSettingsStore ---------------------------------------------------------------------------

FileSettingsStore::FileSettingsStore(std::string directory) : FileSettingsStore(std::move(directory), Options{}) {}

// Trailing slashes go because FolderWatch splits the path at its last slash: "/a/b/" would give it
// an empty folder name. A lone "/" is kept.
FileSettingsStore::FileSettingsStore(std::string directory, Options options)
    : directory_(std::move(directory)), options_(std::move(options)) {
    while (directory_.size() > 1 && directory_.back() == '/') directory_.pop_back();
}

std::string FileSettingsStore::standardDirectory(const std::map<std::string, std::string>& environment) {
    auto it = environment.find("XDG_CONFIG_HOME");
    if (it != environment.end() && !it->second.empty() && it->second.front() == '/') return it->second + "/tavik";
    it = environment.find("HOME");
    std::string home = it != environment.end() && !it->second.empty() ? it->second : std::string("/");
    // Dropping the final slash avoids a double one: "/home/u/" gives "/home/u/.config/tavik", and
    // the fallback "/" gives "/.config/tavik".
    if (home.back() == '/') home.pop_back();
    return home + "/.config/tavik";
}

std::string FileSettingsStore::location(std::string_view key) const { return directory_ + "/" + std::string(key); }

namespace {

// The file's bytes, or none when there is no file.
std::optional<std::string> readValue(const std::string& path) {
    // Not waiting: a pipe put in the file's place would wait for a writer.
    FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (fd.get() < 0) {
        if (errno != ENOENT) throwErrno("Cannot read " + path);
        return std::nullopt;
    }
    // The type is checked on the open descriptor, so it holds for the very file that is read, even
    // if the name is given to another one meanwhile.
    struct stat status {};
    if (::fstat(fd.get(), &status) != 0) throwErrno("Cannot read " + path);
    if (!S_ISREG(status.st_mode)) {
        errno = S_ISDIR(status.st_mode) ? EISDIR : EINVAL;
        throwErrno("Cannot read " + path + ": not a regular file");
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
        // Tested on the bytes read and not on the size from fstat, so a file that grows during the
        // read is caught too. Exactly 16 MiB still passes.
        if (bytes.size() > maxValueBytes) {
            errno = EFBIG;
            throwErrno("Cannot read " + path);
        }
    }
    return bytes;
}

// The folder's advisory lock, held while it lives; every program writing the folder takes it. A
// holder that keeps it past `wait` makes the change fail rather than freeze its caller.
class FolderLock {
public:
    // flock has no time limit, so the lock is tried without blocking, every 10 ms until the
    // deadline: about 200 tries for a wait of 2 seconds, and one even for a wait of zero. Each
    // object opens the folder anew, since a flock belongs to the open file; two objects in one
    // process therefore exclude each other as well.
    FolderLock(const std::string& directory, std::chrono::milliseconds wait)
        : fd_(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
        if (fd_.get() < 0) throwErrno("Cannot open " + directory);
        const auto deadline = std::chrono::steady_clock::now() + wait;
        while (::flock(fd_.get(), LOCK_EX | LOCK_NB) != 0) {
            if (errno == EINTR) continue;
            if (errno != EWOULDBLOCK) throwErrno("Cannot lock " + directory);
            if (std::chrono::steady_clock::now() >= deadline)
                throw std::system_error(EBUSY, std::generic_category(),
                                        "Cannot lock " + directory + ": another program keeps it locked");
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }

private:
    FileDescriptor fd_; // closing it releases the lock
};

// Whether `name` is a temporary file of a write (".", a key, ".", six letters or digits).
bool temporaryName(std::string_view name) {
    // The shortest match has nine characters, as in ".a.Ab12Cd": the dot at index 2 is seven from
    // the end, and the key is the "a" at index 1. The length is tested first because the
    // subtraction would wrap for shorter names.
    if (name.size() < 9 || name.front() != '.' || name[name.size() - 7] != '.') return false;
    for (char c : name.substr(name.size() - 6))
        if (!std::isalnum(static_cast<unsigned char>(c))) return false;
    try {
        // checkKey refuses by throwing; here that only means the file is not a write's temporary
        // one and must be left alone.
        SettingsStore::checkKey(name.substr(1, name.size() - 8));
    } catch (const std::invalid_argument&) {
        return false;
    }
    return true;
}

// Removes the temporary files of writes that never reached their rename; only a writer that
// holds the folder's lock has one, so under the lock every one found was left by a crash.
void removeLeftTemporaries(const std::string& directory) {
    DIR* folder = ::opendir(directory.c_str());
    if (!folder) return;
    while (const dirent* entry = ::readdir(folder))
        if (temporaryName(entry->d_name)) ::unlinkat(::dirfd(folder), entry->d_name, 0);
    ::closedir(folder);
}

// Calls `changed` for every file of `directory` named `name` that is written and closed, moved
// there, removed or moved away, and whenever the folder itself goes or comes back (its parent is
// watched for that, so a folder removed and made again is followed), from a thread of its own,
// until it is destroyed.
class FolderWatch {
public:
    FolderWatch(const std::string& directory, std::string name, std::function<void()> changed)
        : directory_(directory), name_(std::move(name)), changed_(std::move(changed)),
          inotify_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)), stop_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {
        if (inotify_.get() < 0 || stop_.get() < 0) throwErrno("Cannot watch " + directory);
        const std::size_t slash = directory.find_last_of('/');
        const std::string parent = slash == std::string::npos ? "." : slash == 0 ? "/" : directory.substr(0, slash);
        folderName_ = slash == std::string::npos ? directory : directory.substr(slash + 1);
        // The parent is watched before the folder, so a folder replaced between the two calls
        // still leaves an event to act on.
        parent_ = ::inotify_add_watch(inotify_.get(), parent.c_str(), IN_CREATE | IN_MOVED_TO | IN_DELETE | IN_MOVED_FROM | IN_ONLYDIR);
        if (parent_ < 0 || !watchFolder()) throwErrno("Cannot watch " + directory);
        // Started last, when both watches and the members the thread uses are in place; a throw
        // before this point leaves no thread to join.
        thread_ = std::thread([this] { run(); });
    }
    ~FolderWatch() {
        const std::uint64_t one = 1;
        [[maybe_unused]] ssize_t written = ::write(stop_.get(), &one, sizeof one);
        thread_.join();
    }
    FolderWatch(const FolderWatch&) = delete;
    FolderWatch& operator=(const FolderWatch&) = delete;

private:
    // Watches the folder that now has the folder's name; false when there is none.
    bool watchFolder() {
        folder_ = ::inotify_add_watch(inotify_.get(), directory_.c_str(),
                                      IN_CLOSE_WRITE | IN_MOVED_TO | IN_DELETE | IN_MOVED_FROM | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR);
        return folder_ >= 0;
    }

    // Sleeps until there are events, drains them all and then calls changed_ at most once, so a
    // burst of writes can give a single call. Callbacks must read the value anew rather than count
    // calls.
    void run() {
        alignas(inotify_event) char buffer[4096];
        while (true) {
            pollfd fds[2] = {{inotify_.get(), POLLIN, 0}, {stop_.get(), POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0) {
                if (errno == EINTR) continue;
                return;
            }
            if (fds[1].revents != 0) return;
            bool named = false;
            bool folderChanged = false;
            while (true) {
                const ssize_t got = ::read(inotify_.get(), buffer, sizeof buffer);
                if (got <= 0) break;
                for (ssize_t at = 0; at < got;) {
                    const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
                    const bool hasName = event->len > 0;
                    // An overflow means that events were lost, so it is handled as if the folder
                    // had changed. IN_IGNORED tells that a watch is gone; the one caused by
                    // inotify_rm_watch below carries the old number and does not match the new
                    // folder_.
                    if (event->mask & IN_Q_OVERFLOW) folderChanged = true;
                    else if (event->wd == parent_ && hasName && folderName_ == event->name) folderChanged = true;
                    else if (event->wd == folder_ && (event->mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED))) folderChanged = true;
                    else if (event->wd == folder_ && hasName && name_ == event->name) named = true;
                    at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
                }
            }
            if (folderChanged) {
                // A moved folder keeps its watch: the one under the name is watched instead.
                if (folder_ >= 0) ::inotify_rm_watch(inotify_.get(), folder_);
                // With no folder there, folder_ becomes -1 and the parent's next event for the
                // name tries again. Watching comes before changed_, so a write made after the
                // callback's read raises a new event.
                watchFolder();
                named = true;
            }
            if (named) changed_();
        }
    }

    std::string directory_;
    std::string folderName_;
    std::string name_;
    std::function<void()> changed_;
    FileDescriptor inotify_;
    FileDescriptor stop_;
    int parent_ = -1;
    int folder_ = -1;
    std::thread thread_;
};

} // namespace

std::optional<std::string> FileSettingsStore::data(std::string_view key) {
    checkKey(key);
    return readValue(location(key));
}

void FileSettingsStore::syncFolder() const {
    // The value is in place once renamed: a failed sync leaves only its durability to the file
    // system, so it is not reported as a value that was not stored.
    try {
        if (options_.syncFolder) options_.syncFolder(directory_);
        else syncDirectory(directory_);
    } catch (const std::system_error&) {
    }
}

void FileSettingsStore::write(std::string_view key, std::string_view bytes) {
    // Must come before mkostemp, or it would remove this write's own temporary file too.
    removeLeftTemporaries(directory_);
    const std::string path = location(key);
    std::string temporary = directory_ + "/." + std::string(key) + ".XXXXXX";
    FileDescriptor fd(::mkostemp(temporary.data(), O_CLOEXEC));
    if (fd.get() < 0) throwErrno("Cannot create a temporary file in " + directory_);
    try {
        if (::fchmod(fd.get(), 0600) != 0) throwErrno("Cannot set the mode of " + temporary);
        writeAll(fd.get(), bytes, temporary);
        // The contents are synced before the rename; otherwise a crash could leave the key's name
        // on a file whose bytes never reached the disk.
        if (::fsync(fd.get()) != 0) throwErrno("Cannot sync " + temporary);
        if (fd.release() != 0) throwErrno("Cannot close " + temporary);
        if (::rename(temporary.c_str(), path.c_str()) != 0) throwErrno("Cannot replace " + path);
    } catch (...) {
        ::unlink(temporary.c_str());
        throw;
    }
    syncFolder();
}

void FileSettingsStore::set(std::string_view key, std::string_view bytes) {
    checkKey(key);
    std::lock_guard lock(mutex_);
    makeDirectories(directory_);
    FolderLock folder(directory_, options_.lockWait);
    write(key, bytes);
}

// `change` runs with the mutex and the folder's lock held. It must not change this store, which
// would wait on the same mutex, and a slow one can make other programs' changes time out.
std::optional<std::string> FileSettingsStore::update(std::string_view key, const Change& change) {
    checkKey(key);
    std::lock_guard lock(mutex_);
    makeDirectories(directory_);
    FolderLock folder(directory_, options_.lockWait);
    std::optional<std::string> bytes = readValue(location(key));
    std::optional<std::string> changed = change(bytes);
    // Unchanged bytes are not written, which spares the syncs and a watch event. None and empty
    // differ: returning "" for a missing key creates an empty file.
    if (!changed || changed == bytes) return bytes;
    write(key, *changed);
    return changed;
}

Observation FileSettingsStore::watch(std::string_view key, std::function<void()> changed) {
    checkKey(key);
    makeDirectories(directory_);
    auto watch = std::make_shared<FolderWatch>(directory_, std::string(key), std::move(changed));
    return Observation([watch]() mutable { watch.reset(); });
}

void FileSettingsStore::remove(std::string_view key) {
    checkKey(key);
    std::lock_guard lock(mutex_);
    // A missing folder holds no value, so it is not created just to be locked.
    if (!folderExists(directory_)) return;
    FolderLock folder(directory_, options_.lockWait);
    const std::string path = location(key);
    if (::unlink(path.c_str()) != 0) {
        if (errno == ENOENT) return;
        throwErrno("Cannot remove " + path);
    }
    syncFolder();
}

void FileSettingsStore::rename(std::string_view from, std::string_view to) {
    checkKey(from);
    checkKey(to);
    std::lock_guard lock(mutex_);
    if (!folderExists(directory_)) return;
    FolderLock folder(directory_, options_.lockWait);
    if (::rename(location(from).c_str(), location(to).c_str()) != 0) {
        if (errno == ENOENT) return;
        throwErrno("Cannot move " + location(from));
    }
    syncFolder();
}

// --- MemorySettingsStore -------------------------------------------------------------------------

std::optional<std::string> MemorySettingsStore::data(std::string_view key) {
    checkKey(key);
    std::lock_guard lock(mutex_);
    auto it = values_.find(key);
    if (it == values_.end()) return std::nullopt;
    return it->second;
}

// The caller holds mutex_. A failure is thrown before the map is touched, so the old value stays;
// removals fail in the same way, but only stored values count in writes_.
void MemorySettingsStore::store(std::string_view key, std::optional<std::string_view> bytes) {
    if (failWrites_) throw std::system_error(EIO, std::generic_category(), "Cannot write " + std::string(key));
    if (bytes) {
        values_.insert_or_assign(std::string(key), std::string(*bytes));
        ++writes_;
    } else {
        values_.erase(std::string(key));
    }
}

// Goes through a copy, as a callback may add or end watches; looking each one up again skips those
// ended by an earlier callback. The recursive mutex lets a callback do so, or set a value, on this
// thread, while another thread ending a watch waits.
void MemorySettingsStore::notify(std::string_view key) {
    std::lock_guard lock(watchMutex_);
    const auto watches = watches_; // a watch may be released while it is called
    for (const auto& watch : watches)
        if (watch->key == key && std::find(watches_.begin(), watches_.end(), watch) != watches_.end()) watch->changed();
}

void MemorySettingsStore::set(std::string_view key, std::string_view bytes) {
    checkKey(key);
    {
        // This scope ends before notify, so that a callback can read or change the store without
        // blocking on mutex_.
        std::lock_guard lock(mutex_);
        store(key, bytes);
    }
    notify(key);
}

void MemorySettingsStore::remove(std::string_view key) {
    checkKey(key);
    {
        std::lock_guard lock(mutex_);
        store(key, std::nullopt);
    }
    notify(key);
}

void MemorySettingsStore::rename(std::string_view from, std::string_view to) {
    checkKey(from);
    checkKey(to);
    {
        std::lock_guard lock(mutex_);
        auto it = values_.find(from);
        if (it == values_.end()) return;
        const std::string bytes = it->second;
        store(to, bytes);
        store(from, std::nullopt);
    }
    notify(from);
    notify(to);
}

std::optional<std::string> MemorySettingsStore::update(std::string_view key, const Change& change) {
    checkKey(key);
    std::optional<std::string> result;
    {
        std::lock_guard lock(mutex_);
        auto it = values_.find(key);
        std::optional<std::string> bytes = it == values_.end() ? std::nullopt : std::optional<std::string>(it->second);
        // Runs under mutex_, so no other change comes between the read and the store; `change`
        // must not call methods of this store that take that mutex.
        result = change(bytes);
        if (!result || result == bytes) return bytes;
        store(key, *result);
    }
    notify(key);
    return result;
}

Observation MemorySettingsStore::watch(std::string_view key, std::function<void()> changed) {
    checkKey(key);
    auto watch = std::make_shared<Watch>(Watch{std::string(key), std::move(changed)});
    {
        std::lock_guard lock(watchMutex_);
        watches_.push_back(watch);
    }
    // The closure keeps a plain pointer to the store, so the observation must end before the store
    // is destroyed. Taking watchMutex_ makes it wait for callbacks running on another thread.
    return Observation([this, watch] {
        std::lock_guard lock(watchMutex_);
        watches_.erase(std::remove(watches_.begin(), watches_.end(), watch), watches_.end());
    });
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
