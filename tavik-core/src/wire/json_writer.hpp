#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

namespace tavik_core {

// Appends compact JSON text to a string. Keys are written in the order given: callers
// write every object's keys in ascending byte order. Strings must be valid UTF-8; an
// invalid string marks the writer failed (its output is then unusable).
class JsonWriter {
 public:
  explicit JsonWriter(std::string& out) : out_(out) {}

  void begin_object() {
    separator();
    out_.push_back('{');
    first_ = true;
  }
  void end_object() {
    out_.push_back('}');
    first_ = false;
  }
  void begin_array() {
    separator();
    out_.push_back('[');
    first_ = true;
  }
  void end_array() {
    out_.push_back(']');
    first_ = false;
  }
  // A key of plain ASCII without characters that need escaping. Literal names are copied
  // with a fixed length, so the compiler writes them without a call.
  template <std::size_t N>
  void key(const char (&name)[N]) {
    constexpr std::size_t kLength = N - 1;
    if constexpr (kLength > kMaxKey) {
      key(std::string_view(name, kLength));
    } else {
      char buffer[kLength + 4];
      buffer[0] = ',';
      buffer[1] = '"';
      std::memcpy(buffer + 2, name, kLength);
      buffer[kLength + 2] = '"';
      buffer[kLength + 3] = ':';
      const std::size_t skip = first_ ? 1 : 0;
      out_.append(buffer + skip, kLength + 4 - skip);
      first_ = true;
    }
  }
  void key(std::string_view name) {
    char buffer[kMaxKey + 4];
    std::size_t n = 0;
    if (name.size() > kMaxKey) {
      separator();
      out_.push_back('"');
      out_.append(name);
      out_.append("\":", 2);
      first_ = true;
      return;
    }
    if (!first_) buffer[n++] = ',';
    buffer[n++] = '"';
    std::memcpy(buffer + n, name.data(), name.size());
    n += name.size();
    buffer[n++] = '"';
    buffer[n++] = ':';
    out_.append(buffer, n);
    first_ = true;
  }
  void null() {
    separator();
    out_.append("null", 4);
  }
  void boolean(bool value) {
    separator();
    if (value) {
      out_.append("true", 4);
    } else {
      out_.append("false", 5);
    }
  }
  void unsigned_integer(std::uint64_t value);
  // {"end":end,"start":start}
  void audio_range(std::uint64_t start, std::uint64_t end);
  void signed_integer(std::int64_t value);
  // Shortest text that reads back to the value; whole values get ".0"; non-finite as null.
  void number(double value);
  void number(float value);
  void string(std::string_view value);
  // The string, or null when there is none.
  void string_or_null(const std::optional<std::string>& value) {
    if (value) {
      string(*value);
    } else {
      null();
    }
  }
  // Appends already-written JSON text as one value.
  void raw_value(std::string_view json) {
    separator();
    out_.append(json);
  }

  bool ok() const { return ok_; }
  std::string& output() { return out_; }

 private:
  template <typename Float>
  void floating(Float value);
  void separator() {
    if (!first_) out_.push_back(',');
    first_ = false;
  }

  static constexpr std::size_t kMaxKey = 60;

  std::string& out_;
  bool first_ = true;
  bool ok_ = true;
};

// Writes `items` as an array, each with `write_item(writer, item)`.
template <class Items, class WriteItem>
void write_array(JsonWriter& writer, const Items& items, WriteItem&& write_item) {
  writer.begin_array();
  for (const auto& item : items) write_item(writer, item);
  writer.end_array();
}

// Appends one value written by `write(writer)` to `out`, reserving `estimate` more bytes
// first; false, with `out` as it was, when the writer fails.
template <class Write>
bool append_json(std::string& out, std::size_t estimate, Write&& write) {
  const std::size_t mark = out.size();
  out.reserve(mark + estimate);
  JsonWriter writer(out);
  write(writer);
  if (writer.ok()) return true;
  out.resize(mark);
  return false;
}

}  // namespace tavik_core
