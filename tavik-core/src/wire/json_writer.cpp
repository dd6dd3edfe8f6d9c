/*
 * Formats numbers and strings as compact JSON at the end of the caller's string. The methods share
 * first_, which says whether the next value goes without a comma; writing a key sets it, so the
 * value after a key gets none. Invalid UTF-8 clears ok_, which is not set again, so one check
 * after the last write is enough.
 */
#include "wire/json_writer.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "wire/utf8.hpp"

namespace tavik_core {

namespace {

// Appends ".0" when the shortest form of a finite number reads like an integer.
void finish_number(std::string& out, const char* begin, const char* end) {
  out.append(begin, end);
  // A dot or exponent ends the search: 1.5 and 1e+20 stay as they are, while 5 becomes 5.0.
  for (const char* p = begin; p != end; ++p) {
    if (*p != '-' && (*p < '0' || *p > '9')) return;
  }
  out.append(".0", 2);
}

constexpr char kHex[] = "0123456789abcdef";

// True when none of the eight bytes needs a look: each is printable ASCII other than '"'
// and '\\'. It may answer false for bytes that need none.
bool plain_ascii_word(const unsigned char* p) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
  std::uint64_t x;
  std::memcpy(&x, p, sizeof x);
  // Adding one lifts 0x7F to 0x80. A carry out of 0xFF can disturb the next byte, but that word is
  // already rejected.
  const std::uint64_t high_or_del = (x | (x + kOnes)) & kHigh;  // a byte >= 0x7F
  // A byte below 0x20 borrows and gains the high bit: 0x0A becomes 0xEA. The ~x term leaves out
  // bytes that had it before.
  const std::uint64_t control = (x - 0x20 * kOnes) & ~x & kHigh;
  // XOR turns a matching byte into zero, and subtracting one from zero then sets its high bit.
  const std::uint64_t quote = x ^ (0x22 * kOnes);
  const std::uint64_t backslash = x ^ (0x5C * kOnes);
  const std::uint64_t special = ((quote - kOnes) & ~quote & kHigh) | ((backslash - kOnes) & ~backslash & kHigh);
  return (high_or_del | control | special) == 0;
}

}  // namespace

void JsonWriter::unsigned_integer(std::uint64_t value) {
  char buffer[24];
  char* p = buffer;
  if (!first_) *p++ = ',';
  first_ = false;
  p = std::to_chars(p, buffer + sizeof buffer, value).ptr;
  out_.append(buffer, p);
}

// Writes "end" before "start" to keep keys in ascending byte order. The longest output is 58
// bytes: a comma, 7 and 9 bytes of names, two numbers of 20 digits and the brace.
void JsonWriter::audio_range(std::uint64_t start, std::uint64_t end) {
  char buffer[64];
  char* p = buffer;
  if (!first_) *p++ = ',';
  first_ = false;
  std::memcpy(p, "{\"end\":", 7);
  p = std::to_chars(p + 7, p + 27, end).ptr;
  std::memcpy(p, ",\"start\":", 9);
  p = std::to_chars(p + 9, p + 29, start).ptr;
  *p++ = '}';
  out_.append(buffer, p);
}

void JsonWriter::signed_integer(std::int64_t value) {
  separator();
  char buffer[24];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  out_.append(buffer, result.ptr);
}

template <typename Float>
void JsonWriter::floating(Float value) {
  separator();
  if (!std::isfinite(value)) {
    out_.append("null", 4);
    return;
  }
  char buffer[32];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  finish_number(out_, buffer, result.ptr);
}

void JsonWriter::number(double value) { floating(value); }

// Formatting at single precision gives 0.1 for 0.1f; widening to double first would give
// 0.10000000149011612.
void JsonWriter::number(float value) { floating(value); }

void JsonWriter::string(std::string_view value) {
  separator();
  out_.push_back('"');
  const auto* data = reinterpret_cast<const unsigned char*>(value.data());
  const std::size_t size = value.size();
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
      // The scan resumes one byte later and the output keeps growing; append_json cuts it off once
      // it sees ok() is false.
      if (len == 0) {
        ok_ = false;
        ++i;
        continue;
      }
      i += len;
      continue;
    }
    // Copies the plain bytes before the escape. For a"b this appends a, then the escaped quote,
    // and run moves to 2 so that b is copied after the loop.
    out_.append(value.data() + run, i - run);
    switch (c) {
      case '"': out_.append("\\\"", 2); break;
      case '\\': out_.append("\\\\", 2); break;
      case '\b': out_.append("\\b", 2); break;
      case '\f': out_.append("\\f", 2); break;
      case '\n': out_.append("\\n", 2); break;
      case '\r': out_.append("\\r", 2); break;
      case '\t': out_.append("\\t", 2); break;
      default: {
        const char escape[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
        out_.append(escape, 6);
      }
    }
    ++i;
    run = i;
  }
  out_.append(value.data() + run, size - run);
  out_.push_back('"');
}

}  // namespace tavik_core
