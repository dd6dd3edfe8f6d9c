#pragma once

#include <chrono>
#include <filesystem>
#include <sys/types.h>

namespace TavikOnDevice {

// An exclusive advisory lock (flock) on the file "<path>.lock", shared with other processes and
// re-entrant for the task that holds it (the thread, outside tasks). The lock file is created empty
// with its folders and never deleted. A lock held elsewhere is tried again `maximumRetries` times,
// `retryDelay` apart; then, like any failure to create or lock the file, std::system_error.
class FileLock {
public:
    struct Options {
        int maximumRetries = 5;
        std::chrono::milliseconds retryDelay{1000};
        mode_t mode = 0644;
    };

    explicit FileLock(std::filesystem::path path) : FileLock(std::move(path), Options{}) {}
    FileLock(std::filesystem::path path, Options options);
    ~FileLock(); // releases this level; the last one unlocks
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;

    const std::filesystem::path& file() const noexcept { return file_; }

private:
    std::filesystem::path file_;
};

} // namespace TavikOnDevice
