#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace TavikOnDevice {

// Whether `text` is exactly `length` ASCII hexadecimal digits (either case).
bool isHexadecimal(std::string_view text, std::size_t length) noexcept;

// Whether the file at `path` has `size` bytes and the digest `hash` (hexadecimal, either case):
// the SHA-256 of its content when `sha256` is true, otherwise its git blob object id (SHA-1 over
// "blob <size>\0" and the content). A missing or differently sized file is false without a byte
// read. Reads in 1 MiB pieces and checks the calling task's cancellation before each one
// (TaskCancelled); a file that cannot be opened or read throws std::system_error.
bool verify(const std::filesystem::path& path, std::int64_t size, std::string_view hash, bool sha256);

} // namespace TavikOnDevice
