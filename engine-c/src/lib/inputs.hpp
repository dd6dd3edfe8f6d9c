#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace tavik_ffi {

inline constexpr std::size_t max_json_input_bytes = 1u << 20;
inline constexpr std::size_t max_pcm_samples = 16'000;
inline constexpr std::uint32_t max_timeout_ms = 30'000;

// A JSON input is 1 byte to 1 MiB behind a non-null pointer.
constexpr bool json_input_ok(const std::uint8_t* data, std::size_t length) {
  return data != nullptr && length >= 1 && length <= max_json_input_bytes;
}

inline std::string_view json_input_text(const std::uint8_t* data, std::size_t length) {
  return {reinterpret_cast<const char*>(data), length};
}

// A sample buffer is non-null, 4-byte aligned and holds 1 to 16,000 samples.
inline bool pcm_buffer_ok(const void* samples, std::size_t count) {
  return samples != nullptr && reinterpret_cast<std::uintptr_t>(samples) % 4 == 0 && count >= 1 &&
         count <= max_pcm_samples;
}

// A caller's time-out in milliseconds, capped at 30 seconds.
constexpr std::chrono::nanoseconds capped_timeout(std::uint32_t milliseconds) {
  const std::uint32_t capped = milliseconds < max_timeout_ms ? milliseconds : max_timeout_ms;
  return std::chrono::seconds(capped / 1000) + std::chrono::nanoseconds(std::uint64_t{capped % 1000} * 1'000'000);
}

}  // namespace tavik_ffi
