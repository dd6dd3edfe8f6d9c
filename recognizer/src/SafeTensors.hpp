#pragma once

// Reader of ".safetensors" weight files: an 8-byte little-endian header length, a JSON header naming
// each array's element type, shape and byte range, then the raw little-endian data.
// Torch-free: other modules may include it.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace TavikNemotron {

// A weight file that cannot be read: not a regular file or unreadable, truncated, a malformed
// header, a header past the bounds below, an element type other than the five below, a byte range
// that does not fit the shape, or two arrays whose bytes overlap.
class SafeTensorsError : public std::runtime_error {
public:
    explicit SafeTensorsError(const std::string& message, std::string unreadable = {})
        : std::runtime_error(message), unreadable_(std::move(unreadable)) {}
    // Why the file could not be read at all, in the system's own words ("Permission denied"), or
    // empty when it was read and found wrong.
    const std::string& unreadable() const noexcept { return unreadable_; }

private:
    std::string unreadable_;
};

// The most arrays one file's header may name: far past what a recogniser's network names (a few
// thousand arrays, its quantised layers' scales and biases included). A header is at most 16 MiB.
inline constexpr std::size_t kMostSafeTensorsArrays = std::size_t{1} << 16;
inline constexpr std::uint64_t kLargestSafeTensorsHeader = std::uint64_t{16} << 20;

// U8 holds the one-byte scales of floating-point quantisation modes.
enum class SafeTensorsDType { F32, BF16, F16, U32, U8 };

std::size_t elementSize(SafeTensorsDType dtype);

// One stored array; `bytes` points into the file's mapping and lives as long as the file object.
struct SafeTensorsEntry {
    std::string name;
    SafeTensorsDType dtype = SafeTensorsDType::F32;
    std::vector<std::int64_t> shape;
    std::span<const std::byte> bytes;

    std::int64_t elementCount() const;
};

// An opened weight file. The file is opened without blocking and refused unless it is a regular
// file, then memory-mapped read-only; every entry is checked on opening.
// Immutable after opening, so it may be read from several threads.
class SafeTensorsFile {
public:
    // Throws SafeTensorsError.
    static SafeTensorsFile open(const std::filesystem::path& path);
    // The same checks over bytes held in memory.
    static SafeTensorsFile fromBytes(std::vector<std::byte> bytes);

    // Entries in name order.
    const std::vector<SafeTensorsEntry>& entries() const { return entries_; }
    // The entry of that name, or nullptr.
    const SafeTensorsEntry* find(std::string_view name) const;
    // The header's "__metadata__" text map (empty when absent).
    const std::map<std::string, std::string>& metadata() const { return metadata_; }

private:
    SafeTensorsFile() = default;
    void parse(std::span<const std::byte> file);
    void checkDisjoint(std::span<const std::byte> data) const;

    std::shared_ptr<const void> storage_; // the mapping or the owned bytes
    std::vector<SafeTensorsEntry> entries_;
    std::map<std::string, std::string> metadata_;
};

// The values of a floating-point entry (F32, BF16, F16) widened to 32-bit floats. Throws
// SafeTensorsError for U32 and U8.
std::vector<float> toFloat32(const SafeTensorsEntry& entry);

// Converts half-precision bit patterns to float.
float bfloat16ToFloat(std::uint16_t bits);
float float16ToFloat(std::uint16_t bits);

} // namespace TavikNemotron
