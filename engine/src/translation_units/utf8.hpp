#pragma once

#include <cstddef>
#include <string_view>

namespace tavik_core::utf8 {

// One decoded code point and the bytes it took. Malformed input decodes as U+FFFD, one
// byte at a time.
struct Decoded {
  char32_t c = 0;
  std::size_t length = 1;
};

// Decodes the code point starting at byte `i` (i < text.size()).
inline Decoded decode_at(std::string_view text, std::size_t i) {
  const auto b0 = static_cast<unsigned char>(text[i]);
  if (b0 < 0x80) return {b0, 1};
  std::size_t length = 0;
  char32_t c = 0;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    length = 2;
    c = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    length = 3;
    c = b0 & 0x0F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    length = 4;
    c = b0 & 0x07;
  } else {
    return {0xFFFD, 1};
  }
  if (i + length > text.size()) return {0xFFFD, 1};
  for (std::size_t k = 1; k < length; ++k) {
    const auto b = static_cast<unsigned char>(text[i + k]);
    if ((b & 0xC0) != 0x80) return {0xFFFD, 1};
    c = (c << 6) | (b & 0x3F);
  }
  if ((length == 3 && (c < 0x800 || (c >= 0xD800 && c <= 0xDFFF))) ||
      (length == 4 && (c < 0x10000 || c > 0x10FFFF))) {
    return {0xFFFD, 1};
  }
  return {c, length};
}

// Decodes the code point that ends at byte `end` (0 < end <= text.size()).
inline Decoded decode_before(std::string_view text, std::size_t end) {
  std::size_t start = end - 1;
  const std::size_t floor = end >= 4 ? end - 4 : 0;
  while (start > floor && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
  const Decoded d = decode_at(text, start);
  if (start + d.length == end) return d;
  return {0xFFFD, 1};
}

// True when byte `i` starts a code point (or is the end of the text).
inline bool is_boundary(std::string_view text, std::size_t i) {
  return i == 0 || i >= text.size() || (static_cast<unsigned char>(text[i]) & 0xC0) != 0x80;
}

}  // namespace tavik_core::utf8
