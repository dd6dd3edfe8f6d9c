#pragma once

// Reads of files that come from outside (model folders, translation modes, settings). A file is
// opened without blocking and refused unless it is a regular file, so a named pipe or a device in
// its place can never hold a reader. Whole-file reads carry a bound on their size: a file past the
// bound is refused after reading at most one byte more than the bound, so a refusal costs memory in
// proportion to the bound, not to the file.

#include <cstddef>
#include <filesystem>
#include <string>
#include <variant>

namespace tavik::platform {

// Why a file gave no text: it is larger than the bound, it is not a regular file, or it cannot be
// opened or read (the reason names the system's own cause).
struct BoundedReadRefusal {
    enum class Kind { tooLarge, notRegularFile, unreadable };
    Kind kind = Kind::unreadable;
    std::string reason; // "the file is larger than 1 MiB", "the file is a named pipe, not a regular file",
                        // "the file cannot be read (Permission denied)"
    std::string cause;  // unreadable: the system's own words alone ("Permission denied")
};

// An open regular file, read-only, closed with this object.
class RegularFile {
public:
    RegularFile(RegularFile&& other) noexcept;
    RegularFile& operator=(RegularFile&& other) noexcept;
    RegularFile(const RegularFile&) = delete;
    RegularFile& operator=(const RegularFile&) = delete;
    ~RegularFile();

    int descriptor() const noexcept { return fd_; }
    std::size_t size() const noexcept { return size_; } // when it was opened

private:
    friend std::variant<RegularFile, BoundedReadRefusal> openRegularFile(const std::filesystem::path& path);
    RegularFile(int fd, std::size_t size) noexcept : fd_(fd), size_(size) {}
    int fd_ = -1;
    std::size_t size_ = 0;
};

// `path` opened for reading when it is a regular file (links followed); otherwise the refusal.
std::variant<RegularFile, BoundedReadRefusal> openRegularFile(const std::filesystem::path& path);

// The whole text of `path` when it is a regular file of at most `limit` bytes; otherwise the refusal.
std::variant<std::string, BoundedReadRefusal> readBoundedFile(const std::filesystem::path& path, std::size_t limit);

// "1 MiB", "512 KiB", "100 bytes": a bound as a person reads it.
std::string byteSizeText(std::size_t bytes);

} // namespace tavik::platform
