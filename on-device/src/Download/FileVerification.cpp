/*
 * Checks a file on disk against an expected size and digest. Verify compares the size first, then
 * streams the content through an OpenSSL digest and compares the result as hexadecimal text. A
 * mismatch is an ordinary false, while trouble with opening, reading or hashing is an exception,
 * so callers must handle both. The descriptor and the digest context are held by owning objects,
 * which release them on every way out, cancellation included.
 */
#include "Download/FileVerification.hpp"

#include <openssl/evp.h>

#include <cerrno>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>
#include <vector>

#include "Async/Task.hpp"

namespace TavikOnDevice {
namespace {

constexpr std::size_t kPieceBytes = 1 << 20;

struct DigestDeleter {
    void operator()(EVP_MD_CTX* context) const noexcept { EVP_MD_CTX_free(context); }
};

// Owns one descriptor. Copying is deleted because two owners would close the same number twice,
// and the second close could hit an unrelated file opened in the meantime.
class OpenFile {
public:
    explicit OpenFile(const std::filesystem::path& path) : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {
        if (fd_ < 0) throw std::system_error(errno, std::generic_category(), "open " + path.string());
    }
    ~OpenFile() { ::close(fd_); } // a failure to close a file only read is of no consequence
    OpenFile(const OpenFile&) = delete;
    OpenFile& operator=(const OpenFile&) = delete;
    int fd() const noexcept { return fd_; }

private:
    int fd_;
};

void feed(EVP_MD_CTX* context, const void* bytes, std::size_t count) {
    if (EVP_DigestUpdate(context, bytes, count) != 1) throw std::runtime_error("digest update failed");
}

std::string lowerHex(const unsigned char* bytes, unsigned int count) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string text;
    text.reserve(count * 2);
    for (unsigned int i = 0; i < count; ++i) {
        // The high four bits come first, so the byte 0xA7 becomes "a7".
        text += digits[bytes[i] >> 4];
        text += digits[bytes[i] & 0x0f];
    }
    return text;
}

char lower(char c) noexcept { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

} // namespace

bool isHexadecimal(std::string_view text, std::size_t length) noexcept {
    if (text.size() != length) return false;
    for (char c : text) {
        bool digit = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        if (!digit) return false;
    }
    return true;
}

bool verify(const std::filesystem::path& path, std::int64_t size, std::string_view hash, bool sha256) {
    struct stat info {};
    // stat follows symbolic links, so a link to a regular file of the right size is accepted and
    // its target is hashed.
    if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_size != size) return false;

    OpenFile file(path);
    std::unique_ptr<EVP_MD_CTX, DigestDeleter> context(EVP_MD_CTX_new());
    if (!context || EVP_DigestInit_ex(context.get(), sha256 ? EVP_sha256() : EVP_sha1(), nullptr) != 1)
        throw std::runtime_error("digest unavailable");
    if (!sha256) {
        std::string header = "blob " + std::to_string(size);
        // For a size of 12 this feeds the 7 characters of "blob 12" and the zero that std::string
        // keeps after them, 8 bytes in all. Without that zero the id would not match git's.
        feed(context.get(), header.data(), header.size() + 1); // with the terminating zero byte
    }
    std::vector<unsigned char> piece(kPieceBytes);
    for (;;) {
        ssize_t count = ::read(file.fd(), piece.data(), piece.size());
        if (count < 0) {
            if (errno == EINTR) continue;
            throw std::system_error(errno, std::generic_category(), "read " + path.string());
        }
        if (count == 0) break;
        TavikServices::checkCancellation();
        feed(context.get(), piece.data(), static_cast<std::size_t>(count));
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(context.get(), digest, &length) != 1) throw std::runtime_error("digest failed");
    std::string actual = lowerHex(digest, length);
    // This comparison also keeps the loop below within hash, which may have any length. SHA-1
    // gives 40 digits and SHA-256 gives 64.
    if (actual.size() != hash.size()) return false;
    for (std::size_t i = 0; i < actual.size(); ++i)
        if (actual[i] != lower(hash[i])) return false;
    return true;
}

} // namespace TavikOnDevice
