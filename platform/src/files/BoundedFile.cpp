/*
 * Opens files and reads them under a size limit, returning either the result or a refusal with its
 * reason. openRegularFile() opens first and checks the type on the open descriptor, so the file
 * checked is the one read, and RegularFile then owns that descriptor. readBoundedFile() builds on
 * it and passes its refusals on unchanged.
 */
#include "files/BoundedFile.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tavik::platform {
namespace {

BoundedReadRefusal unreadable(int error) {
    const std::string cause = std::strerror(error);
    return {BoundedReadRefusal::Kind::unreadable, "the file cannot be read (" + cause + ")", cause};
}

BoundedReadRefusal notRegular(mode_t mode) {
    const char* what = S_ISDIR(mode)                   ? "the file is a folder, not a regular file"
                       : S_ISFIFO(mode)                ? "the file is a named pipe, not a regular file"
                       : S_ISSOCK(mode)                ? "the file is a socket, not a regular file"
                       : S_ISCHR(mode) || S_ISBLK(mode) ? "the file is a device, not a regular file"
                                                        : "the file is not a regular file";
    return {BoundedReadRefusal::Kind::notRegularFile, what, {}};
}

} // namespace

// The source is left with -1, which its destructor skips, so the descriptor is closed only once.
RegularFile::RegularFile(RegularFile&& other) noexcept : fd_(other.fd_), size_(other.size_) { other.fd_ = -1; }

RegularFile& RegularFile::operator=(RegularFile&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = other.fd_;
        size_ = other.size_;
        other.fd_ = -1;
    }
    return *this;
}

RegularFile::~RegularFile() {
    if (fd_ >= 0) ::close(fd_); // a failure to close a file only read is of no consequence
}

std::variant<RegularFile, BoundedReadRefusal> openRegularFile(const std::filesystem::path& path) {
    // O_NONBLOCK: opening a named pipe would otherwise wait for a writer.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return unreadable(errno);
    struct stat info {};
    if (::fstat(fd, &info) != 0) {
        // Saved first, because close() may overwrite errno.
        const int error = errno;
        ::close(fd);
        return unreadable(error);
    }
    if (!S_ISREG(info.st_mode)) {
        ::close(fd);
        return notRegular(info.st_mode);
    }
    return RegularFile(fd, static_cast<std::size_t>(info.st_size));
}

std::variant<std::string, BoundedReadRefusal> readBoundedFile(const std::filesystem::path& path, std::size_t limit) {
    auto opened = openRegularFile(path);
    if (auto* refusal = std::get_if<BoundedReadRefusal>(&opened)) return std::move(*refusal);
    const RegularFile& file = std::get<RegularFile>(opened);
    std::string text;
    // The size seen at opening only guides the reservation: a file can grow afterwards, and those
    // under /proc often report 0. The bytes actually read decide whether it fits.
    text.reserve(std::min(file.size(), limit) + 1);
    char buffer[64 * 1024];
    while (text.size() <= limit) {
        // Room for one byte past the limit tells a file that just fits from one too long. With a
        // limit of 10, a 10-byte file ends at a read of 0 and is accepted, while an 11-byte file
        // fills 11 and is refused.
        const std::size_t room = limit + 1 - text.size();
        const ssize_t got = ::read(file.descriptor(), buffer, std::min(room, sizeof buffer));
        if (got < 0) {
            if (errno == EINTR) continue;
            return unreadable(errno);
        }
        if (got == 0) break;
        text.append(buffer, static_cast<std::size_t>(got));
    }
    if (text.size() > limit)
        return BoundedReadRefusal{BoundedReadRefusal::Kind::tooLarge, "the file is larger than " + byteSizeText(limit), {}};
    return text;
}

std::string byteSizeText(std::size_t bytes) {
    constexpr std::size_t kib = 1024, mib = kib * 1024;
    // A larger unit is used only when it divides exactly: 1572864 gives "1536 KiB", and 1500 stays
    // "1500 bytes".
    if (bytes >= mib && bytes % mib == 0) return std::to_string(bytes / mib) + " MiB";
    if (bytes >= kib && bytes % kib == 0) return std::to_string(bytes / kib) + " KiB";
    return std::to_string(bytes) + (bytes == 1 ? " byte" : " bytes");
}

} // namespace tavik::platform
