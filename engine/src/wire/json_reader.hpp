#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace tavik_core {

// Where the limit of 127 nested arrays and objects applies.
enum class NestingLimit : std::uint8_t {
  every_value,  // the whole document: a deeper value, skipped or read, refuses it
  read_values,  // only values a record reader reads; skipped ones may nest deeper
};

// What the next value is, judged by its first byte.
enum class JsonToken : std::uint8_t { null, boolean, number, string, array, object, invalid };

// Reads one JSON document in a single pass, straight from the borrowed text into the
// caller's records: no tree, no copy of the input. The strict rules: one value with
// optional space, tab, line feed or carriage return around it; valid UTF-8; no raw control
// characters in strings; `\u` surrogates only in pairs; nesting as `NestingLimit` says.
// Every value is checked as it is read or skipped, so a malformed value anywhere fails the
// read that meets it; `finish` checks what follows the document.
namespace json_detail {
inline bool is_space(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }
inline bool is_digit(char c) { return c >= '0' && c <= '9'; }

// True when the n bytes at a and b are equal. Keys are short: a word compare beats a library call.
inline bool same_bytes(const char* a, const char* b, std::size_t n) {
  for (; n >= 8; a += 8, b += 8, n -= 8) {
    std::uint64_t x = 0;
    std::uint64_t y = 0;
    std::memcpy(&x, a, 8);
    std::memcpy(&y, b, 8);
    if (x != y) return false;
  }
  if (n >= 4) {  // the first and the last four, which may overlap
    std::uint32_t x[2] = {};
    std::uint32_t y[2] = {};
    std::memcpy(&x[0], a, 4);
    std::memcpy(&y[0], b, 4);
    std::memcpy(&x[1], a + n - 4, 4);
    std::memcpy(&y[1], b + n - 4, 4);
    return x[0] == y[0] && x[1] == y[1];
  }
  for (std::size_t i = 0; i < n; ++i) {
    if (a[i] != b[i]) return false;
  }
  return true;
}
}  // namespace json_detail

class JsonReader {
 public:
  static constexpr std::uint32_t max_depth = 127;

  JsonReader(std::string_view text, NestingLimit limit) : p_(text.data()), end_(text.data() + text.size()), limit_(limit) {}

  JsonToken peek();
  // True when only white space is left.
  bool finish();
  // Checks and passes over one value of any shape.
  bool skip_value();

  // Consumes a null; false (nothing consumed) when the next value is not null.
  bool take_null();
  bool read_bool(bool& out);
  // A JSON integer without sign, fraction or exponent that fits 64 bits.
  bool read_unsigned(std::uint64_t& out);
  // Any JSON number; beyond the double range fails, below it reads as a zero of its sign.
  bool read_double(double& out);
  // Any JSON number, rounded to float: beyond the float range an infinity of its sign,
  // beyond the double range a failure.
  bool read_float(float& out);
  bool read_string(std::string& out);
  // A string's text, valid until the next string is read.
  bool read_string_view(std::string_view& out) { return string_token(out); }

  // Arrays and objects: `begin_*` consumes the opening bracket (within the nesting limit);
  // `next_*` is then called until it answers `end` (closing bracket consumed) or `error`.
  // `first` starts true and is kept by the caller. A member's key stays valid until the
  // next string is read.
  enum class Step : std::uint8_t { item, end, error };
  bool begin_object();
  bool begin_array();
  Step next_member(bool& first, std::string_view& key);
  // As next_member, trying first whether the key is `expected` as it stands, with no need to
  // scan it; `matched` tells whether it was. `expected` is printable ASCII without a quote or
  // a backslash (as every record's field names are), so equal bytes are an equal key.
  Step next_member(bool& first, std::string_view expected, std::string_view& key, bool& matched);
  Step next_element(bool& first);

  // A place in the document to come back to.
  struct Mark {
    const char* at;
    std::uint32_t depth;
  };
  Mark mark() const { return {p_, depth_}; }
  void rewind(Mark m) {
    p_ = m.at;
    depth_ = m.depth;
  }

 private:
  void skip_space();
  bool string_token(std::string_view& out);
  bool number_token(std::string_view& token, bool& integer);
  bool literal(std::string_view word);
  bool open(char bracket);
  Step next_item(char closer, bool& first);

  const char* p_;
  const char* end_;
  std::uint32_t depth_ = 0;
  NestingLimit limit_;
  std::string scratch_;  // a decoded string with escapes
  // The containers skip_value has open, a bit each (set: object), so that a value nested
  // as deep as a whole message allows costs one bit per level.
  std::vector<std::uint64_t> open_objects_;
};

// The steps every value takes are inline: they run once per token.

inline void JsonReader::skip_space() {
  while (p_ != end_ && json_detail::is_space(*p_)) ++p_;
}

inline JsonToken JsonReader::peek() {
  skip_space();
  if (p_ == end_) return JsonToken::invalid;
  switch (*p_) {
    case 'n': return JsonToken::null;
    case 't':
    case 'f': return JsonToken::boolean;
    case '"': return JsonToken::string;
    case '[': return JsonToken::array;
    case '{': return JsonToken::object;
    default: return *p_ == '-' || json_detail::is_digit(*p_) ? JsonToken::number : JsonToken::invalid;
  }
}

inline bool JsonReader::open(char bracket) {
  skip_space();
  if (p_ == end_ || *p_ != bracket || depth_ >= max_depth) return false;
  ++p_;
  ++depth_;
  return true;
}

inline bool JsonReader::begin_object() { return open('{'); }
inline bool JsonReader::begin_array() { return open('['); }

// After a comma an item must follow, so "[1,]" and "{"a":1,}" fail where it is read.
inline JsonReader::Step JsonReader::next_item(char closer, bool& first) {
  skip_space();
  if (p_ != end_ && *p_ == closer) {
    ++p_;
    --depth_;
    return Step::end;
  }
  if (!first) {
    if (p_ == end_ || *p_ != ',') return Step::error;
    ++p_;
  }
  first = false;
  return Step::item;
}

inline JsonReader::Step JsonReader::next_element(bool& first) { return next_item(']', first); }

}  // namespace tavik_core
