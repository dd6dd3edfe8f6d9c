#pragma once

// Whole-file reads of files that come from outside (model folders, translation modes) with a bound
// on their size: a file past the bound is refused after reading at most one byte more than the
// bound, so a refusal costs memory in proportion to the bound, not to the file.

#include <cstddef>
#include <filesystem>
#include <string>
#include <variant>

namespace tavik::platform {

// Why a bounded read gave no text: the file is larger than the bound, or it cannot be opened or read.
struct BoundedReadRefusal {
    enum class Kind { tooLarge, unreadable };
    Kind kind = Kind::unreadable;
    std::string reason; // "the file is larger than 1 MiB", "the file cannot be read"
};

// The whole text of `path` when it holds at most `limit` bytes; otherwise the refusal.
std::variant<std::string, BoundedReadRefusal> readBoundedFile(const std::filesystem::path& path, std::size_t limit);

// "1 MiB", "512 KiB", "100 bytes": a bound as a person reads it.
std::string byteSizeText(std::size_t bytes);

} // namespace tavik::platform
