#include "wire/json_reader.hpp"

#include <array>
#include <bit>
#include <charconv>
#include <cstring>
#include <system_error>

#include "wire/utf8.hpp"

namespace tavik_core {

namespace {

using json_detail::is_digit;
using json_detail::is_space;

// Bytes a string copies as they are: printable ASCII other than the quote and the backslash.
constexpr std::array<bool, 256> kPlain = [] {
  std::array<bool, 256> plain{};
  for (int c = 0x20; c < 0x80; ++c) plain[static_cast<std::size_t>(c)] = c != '"' && c != '\\';
  return plain;
}();

static_assert(std::endian::native == std::endian::little, "eight bytes are loaded as one little-endian word");

// Marks (high bit of the byte) the bytes of eight that end a plain run: a quote, a
// backslash, a control character or a byte of a multi-byte sequence. Bytes above the first
// marked one may be marked falsely; the lowest mark is exact.
std::uint64_t special_bytes(std::uint64_t v) {
  constexpr std::uint64_t ones = 0x0101010101010101ull;
  constexpr std::uint64_t highs = 0x8080808080808080ull;
  const auto zero_bytes = [](std::uint64_t x) { return (x - ones) & ~x & highs; };
  return ((v - ones * 0x20) & ~v & highs) | zero_bytes(v ^ (ones * '"')) | zero_bytes(v ^ (ones * '\\')) |
         (v & highs);
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool read_hex4(const char*& p, const char* end, unsigned& out) {
  if (end - p < 4) return false;
  out = 0;
  for (int i = 0; i < 4; ++i) {
    const int d = hex_digit(p[i]);
    if (d < 0) return false;
    out = out * 16 + static_cast<unsigned>(d);
  }
  p += 4;
  return true;
}

// For a number token that does not fit a double: true when its magnitude is too large,
// false when too small. Out of range happens only hundreds of orders of magnitude away from
// one, so the decimal order of the first significant digit plus the exponent decides.
bool magnitude_too_large(std::string_view token) {
  long long order = 0;
  bool significant = false;
  std::size_t i = token[0] == '-' ? 1 : 0;
  long long digits_before_point = 0;
  for (; i < token.size() && is_digit(token[i]); ++i) {
    if (token[i] != '0' && !significant) {
      significant = true;
      digits_before_point = 0;
    }
    if (significant) ++digits_before_point;
  }
  order = significant ? digits_before_point - 1 : 0;
  if (i < token.size() && token[i] == '.') {
    for (++i; i < token.size() && is_digit(token[i]); ++i) {
      if (!significant) {
        --order;
        if (token[i] != '0') significant = true;
      }
    }
  }
  if (!significant) return false;
  long long exponent = 0;
  if (i < token.size() && (token[i] == 'e' || token[i] == 'E')) {
    ++i;
    bool negative = false;
    if (token[i] == '+' || token[i] == '-') negative = token[i++] == '-';
    for (; i < token.size(); ++i) {
      if (exponent < 1'000'000'000) exponent = exponent * 10 + (token[i] - '0');
    }
    if (negative) exponent = -exponent;
  }
  return order + exponent > 0;
}

// A number token as T; out of range reports which way through `too_large`.
template <class T>
bool parse_number(std::string_view token, T& out, bool& too_large) {
  const auto result = std::from_chars(token.data(), token.data() + token.size(), out);
  if (result.ec == std::errc()) return true;
  too_large = magnitude_too_large(token);
  return false;
}

}  // namespace

bool JsonReader::finish() {
  skip_space();
  return p_ == end_;
}

bool JsonReader::literal(std::string_view word) {
  if (static_cast<std::size_t>(end_ - p_) < word.size() || std::memcmp(p_, word.data(), word.size()) != 0) {
    return false;
  }
  p_ += word.size();
  return true;
}

bool JsonReader::take_null() { return peek() == JsonToken::null && literal("null"); }

bool JsonReader::read_bool(bool& out) {
  if (peek() != JsonToken::boolean) return false;
  if (literal("true")) {
    out = true;
    return true;
  }
  out = false;
  return literal("false");
}

bool JsonReader::number_token(std::string_view& token, bool& integer) {
  if (peek() != JsonToken::number) return false;
  const char* start = p_;
  if (*p_ == '-') ++p_;
  if (p_ == end_ || !is_digit(*p_)) return false;
  if (*p_ == '0') {
    ++p_;
  } else {
    while (p_ != end_ && is_digit(*p_)) ++p_;
  }
  integer = true;
  if (p_ != end_ && *p_ == '.') {
    integer = false;
    ++p_;
    if (p_ == end_ || !is_digit(*p_)) return false;
    while (p_ != end_ && is_digit(*p_)) ++p_;
  }
  if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
    integer = false;
    ++p_;
    if (p_ != end_ && (*p_ == '+' || *p_ == '-')) ++p_;
    if (p_ == end_ || !is_digit(*p_)) return false;
    while (p_ != end_ && is_digit(*p_)) ++p_;
  }
  token = std::string_view(start, static_cast<std::size_t>(p_ - start));
  return true;
}

// The scanning loops run on a local pointer: a byte read through `char*` could alias `p_`,
// which would be stored and reloaded at every step.
bool JsonReader::read_unsigned(std::uint64_t& out) {
  // Digits are read as they are checked; what may follow a number is the caller's to check,
  // so "01" fails at the "1".
  skip_space();
  const char* p = p_;
  if (p == end_ || !is_digit(*p)) return false;
  std::uint64_t value = 0;
  if (*p == '0') {
    ++p;
  } else {
    // Nineteen digits always fit 64 bits; only a twentieth can overflow, and a twenty-first
    // always does.
    const char* const last = end_ - p > 19 ? p + 19 : end_;
    for (; p != last && is_digit(*p); ++p) value = value * 10 + static_cast<std::uint64_t>(*p - '0');
    if (p != end_ && is_digit(*p)) {
      const auto digit = static_cast<std::uint64_t>(*p - '0');
      if (value > (UINT64_MAX - digit) / 10) return false;
      value = value * 10 + digit;
      ++p;
      if (p != end_ && is_digit(*p)) return false;
    }
  }
  p_ = p;
  if (p != end_ && (*p == '.' || *p == 'e' || *p == 'E')) return false;
  out = value;
  return true;
}

bool JsonReader::read_double(double& out) {
  std::string_view token;
  bool integer = false;
  if (!number_token(token, integer)) return false;
  bool too_large = false;
  if (parse_number(token, out, too_large)) return true;
  if (too_large) return false;
  out = token[0] == '-' ? -0.0 : 0.0;
  return true;
}

bool JsonReader::read_float(float& out) {
  const Mark start = mark();
  std::string_view token;
  bool integer = false;
  if (!number_token(token, integer)) return false;
  bool too_large = false;
  if (parse_number(token, out, too_large)) return true;
  // Beyond the float range: rounded from the double, which gives the infinity or zero.
  rewind(start);
  double wide = 0;
  if (!read_double(wide)) return false;
  out = static_cast<float>(wide);
  return true;
}

bool JsonReader::string_token(std::string_view& out) {
  if (peek() != JsonToken::string) return false;
  const char* start = ++p_;
  bool escaped = false;
  for (;;) {
    const char* run = p_;
    const char* p = p_;
    for (;;) {
      if (end_ - p < 8) {
        while (p != end_ && kPlain[static_cast<unsigned char>(*p)]) ++p;
        break;
      }
      std::uint64_t chunk = 0;
      std::memcpy(&chunk, p, 8);
      if (const std::uint64_t special = special_bytes(chunk)) {
        p += std::countr_zero(special) / 8;
        break;
      }
      p += 8;
    }
    p_ = p;
    if (escaped) scratch_.append(run, static_cast<std::size_t>(p_ - run));
    if (p_ == end_) return false;
    const auto c = static_cast<unsigned char>(*p_);
    if (c == '"') {
      out = escaped ? std::string_view(scratch_) : std::string_view(start, static_cast<std::size_t>(p_ - start));
      ++p_;
      return true;
    }
    if (c >= 0x80) {
      const std::size_t length =
          utf8_sequence_length(reinterpret_cast<const unsigned char*>(p_), static_cast<std::size_t>(end_ - p_));
      if (length == 0) return false;
      if (escaped) scratch_.append(p_, length);
      p_ += length;
      continue;
    }
    if (c != '\\') return false;  // a raw control character
    if (!escaped) {
      escaped = true;
      scratch_.assign(start, static_cast<std::size_t>(p_ - start));
    }
    if (++p_ == end_) return false;
    const char e = *p_++;
    switch (e) {
      case '"': scratch_ += '"'; break;
      case '\\': scratch_ += '\\'; break;
      case '/': scratch_ += '/'; break;
      case 'b': scratch_ += '\b'; break;
      case 'f': scratch_ += '\f'; break;
      case 'n': scratch_ += '\n'; break;
      case 'r': scratch_ += '\r'; break;
      case 't': scratch_ += '\t'; break;
      case 'u': {
        unsigned cp = 0;
        if (!read_hex4(p_, end_, cp)) return false;
        if (cp >= 0xDC00 && cp <= 0xDFFF) return false;
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          unsigned low = 0;
          if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') return false;
          p_ += 2;
          if (!read_hex4(p_, end_, low) || low < 0xDC00 || low > 0xDFFF) return false;
          cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        }
        append_utf8(scratch_, cp);
        break;
      }
      default: return false;
    }
  }
}

bool JsonReader::read_string(std::string& out) {
  std::string_view text;
  if (!string_token(text)) return false;
  out.assign(text);
  return true;
}

JsonReader::Step JsonReader::next_member(bool& first, std::string_view& key) {
  const Step step = next_item('}', first);
  if (step != Step::item) return step;
  if (!string_token(key)) return Step::error;
  skip_space();
  if (p_ == end_ || *p_ != ':') return Step::error;
  ++p_;
  return Step::item;
}

JsonReader::Step JsonReader::next_member(bool& first, std::string_view expected, std::string_view& key,
                                         bool& matched) {
  const Step step = next_item('}', first);
  if (step != Step::item) return step;
  const std::size_t n = expected.size();
  matched = static_cast<std::size_t>(end_ - p_) > n + 1 && p_[0] == '"' && p_[n + 1] == '"' &&
            json_detail::same_bytes(p_ + 1, expected.data(), n);
  if (matched) {
    key = std::string_view(p_ + 1, n);
    p_ += n + 2;
  } else if (!string_token(key)) {
    return Step::error;
  }
  skip_space();
  if (p_ == end_ || *p_ != ':') return Step::error;
  ++p_;
  return Step::item;
}

bool JsonReader::skip_value() {
  std::size_t open = 0;  // containers opened by this call
  const auto push = [&](bool object) {
    if (open / 64 == open_objects_.size()) open_objects_.push_back(0);
    const std::uint64_t bit = std::uint64_t{1} << (open % 64);
    open_objects_[open / 64] = object ? open_objects_[open / 64] | bit : open_objects_[open / 64] & ~bit;
    ++open;
  };
  const auto in_object = [&] { return (open_objects_[(open - 1) / 64] >> ((open - 1) % 64)) & 1; };
  // A member's key and colon.
  const auto member_key = [&] {
    std::string_view key;
    if (!string_token(key)) return false;
    skip_space();
    if (p_ == end_ || *p_ != ':') return false;
    ++p_;
    return true;
  };
  for (;;) {
    // A value is expected here.
    skip_space();
    if (p_ == end_) return false;
    const char c = *p_;
    if (c == '[' || c == '{') {
      if (limit_ == NestingLimit::every_value && depth_ + open >= max_depth) return false;
      ++p_;
      skip_space();
      if (p_ != end_ && *p_ == (c == '[' ? ']' : '}')) {
        ++p_;
      } else {
        push(c == '{');
        if (c == '{' && !member_key()) return false;
        continue;
      }
    } else if (c == '"') {
      std::string_view text;
      if (!string_token(text)) return false;
    } else if (c == '-' || is_digit(c)) {
      std::string_view token;
      bool integer = false;
      if (!number_token(token, integer)) return false;
    } else if (!literal("null") && !literal("true") && !literal("false")) {
      return false;
    }
    // A value has ended: close what it ended, or go on to the next element or member.
    for (;;) {
      if (open == 0) return true;
      skip_space();
      if (p_ == end_) return false;
      const bool object = in_object();
      if (*p_ == (object ? '}' : ']')) {
        ++p_;
        --open;
        continue;
      }
      if (*p_ != ',') return false;
      ++p_;
      if (object && !member_key()) return false;
      break;
    }
  }
}

}  // namespace tavik_core
