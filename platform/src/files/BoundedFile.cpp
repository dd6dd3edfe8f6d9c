#include "files/BoundedFile.h"

#include <algorithm>
#include <fstream>

namespace tavik::platform {

std::variant<std::string, BoundedReadRefusal> readBoundedFile(const std::filesystem::path& path, std::size_t limit) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return BoundedReadRefusal{BoundedReadRefusal::Kind::unreadable, "the file cannot be read"};
    std::string text;
    char buffer[64 * 1024];
    while (in && text.size() <= limit) {
        const std::size_t room = limit + 1 - text.size();
        in.read(buffer, static_cast<std::streamsize>(std::min(room, sizeof buffer)));
        text.append(buffer, static_cast<std::size_t>(in.gcount()));
    }
    if (text.size() > limit)
        return BoundedReadRefusal{BoundedReadRefusal::Kind::tooLarge, "the file is larger than " + byteSizeText(limit)};
    if (!in.eof()) return BoundedReadRefusal{BoundedReadRefusal::Kind::unreadable, "the file cannot be read"};
    return text;
}

std::string byteSizeText(std::size_t bytes) {
    constexpr std::size_t kib = 1024, mib = kib * 1024;
    if (bytes >= mib && bytes % mib == 0) return std::to_string(bytes / mib) + " MiB";
    if (bytes >= kib && bytes % kib == 0) return std::to_string(bytes / kib) + " KiB";
    return std::to_string(bytes) + (bytes == 1 ? " byte" : " bytes");
}

} // namespace tavik::platform
