#include "wire/json_writer.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "wire/utf8.hpp"

namespace tavik_core {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// True when none of the eight bytes needs a look: each is printable ASCII other than '"'
// and '\\'. It may answer false for bytes that need none.
bool plain_ascii_word(const unsigned char* p) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
  std::uint64_t x;
  std::memcpy(&x, p, sizeof x);
  const std::uint64_t high_or_del = (x | (x + kOnes)) & kHigh;  // a byte >= 0x7F
  const std::uint64_t control = (x - 0x20 * kOnes) & ~x & kHigh;
  const std::uint64_t quote = x ^ (0x22 * kOnes);
  const std::uint64_t backslash = x ^ (0x5C * kOnes);
  const std::uint64_t special = ((quote - kOnes) & ~quote & kHigh) | ((backslash - kOnes) & ~backslash & kHigh);
  return (high_or_del | control | special) == 0;
}

}  // namespace

void JsonWriter::grow(std::size_t n) {
  // Batch writers run ahead geometrically; plain writers take what the call needs.
  const std::size_t need = used_ + n;
  std::size_t size = need;
  if (batch_) size = std::max(need, std::max<std::size_t>(out_.capacity(), 2 * out_.size()));
  out_.resize(size);
}

void JsonWriter::unsigned_integer(std::uint64_t value) {
  char* p = room(21);
  if (!first_) *p++ = ',';
  first_ = false;
  done(std::to_chars(p, p + 20, value).ptr);
}

void JsonWriter::audio_range(std::uint64_t start, std::uint64_t end) {
  char* p = room(60);
  if (!first_) *p++ = ',';
  first_ = false;
  std::memcpy(p, "{\"end\":", 7);
  p = std::to_chars(p + 7, p + 27, end).ptr;
  std::memcpy(p, ",\"start\":", 9);
  p = std::to_chars(p + 9, p + 29, start).ptr;
  *p++ = '}';
  done(p);
}

void JsonWriter::signed_integer(std::int64_t value) {
  char buffer[24];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  literal(buffer, static_cast<std::size_t>(result.ptr - buffer));
}

template <typename Float>
void JsonWriter::floating(Float value) {
  if (!std::isfinite(value)) {
    literal("null", 4);
    return;
  }
  char buffer[40];
  char* end = std::to_chars(buffer, buffer + 32, value).ptr;
  bool integral = true;
  for (const char* p = buffer; p != end; ++p) {
    if (*p != '-' && (*p < '0' || *p > '9')) integral = false;
  }
  if (integral) {
    *end++ = '.';
    *end++ = '0';
  }
  literal(buffer, static_cast<std::size_t>(end - buffer));
}

void JsonWriter::number(double value) { floating(value); }

void JsonWriter::number(float value) { floating(value); }

void JsonWriter::string(std::string_view value) {
  const auto* data = reinterpret_cast<const unsigned char*>(value.data());
  const std::size_t size = value.size();
  // Every byte becomes at most six ("\u00XX"), plus a separator and two quotes.
  char* p = room(size * 6 + 3);
  if (!first_) *p++ = ',';
  first_ = false;
  *p++ = '"';
  std::size_t run = 0;  // start of the pending run of bytes copied as they are
  std::size_t i = 0;
  while (i < size) {
    if (i + 8 <= size && plain_ascii_word(data + i)) {
      i += 8;
      continue;
    }
    const unsigned char c = data[i];
    // DEL is a control character too: escaped like the others.
    if (c >= 0x20 && c != '"' && c != '\\' && c < 0x7F) {
      ++i;
      continue;
    }
    if (c >= 0x80) {
      const std::size_t len = utf8_sequence_length(data + i, size - i);
      if (len == 0) {
        ok_ = false;
        ++i;
        continue;
      }
      i += len;
      continue;
    }
    std::memcpy(p, value.data() + run, i - run);
    p += i - run;
    *p++ = '\\';
    switch (c) {
      case '"': *p++ = '"'; break;
      case '\\': *p++ = '\\'; break;
      case '\b': *p++ = 'b'; break;
      case '\f': *p++ = 'f'; break;
      case '\n': *p++ = 'n'; break;
      case '\r': *p++ = 'r'; break;
      case '\t': *p++ = 't'; break;
      default: {
        const char escape[5] = {'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
        std::memcpy(p, escape, 5);
        p += 5;
      }
    }
    ++i;
    run = i;
  }
  std::memcpy(p, value.data() + run, size - run);
  p += size - run;
  *p++ = '"';
  done(p);
}

}  // namespace tavik_core
