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
//
// Values are written through a cursor into the string's own bytes. A plain writer leaves
// the string holding exactly what was written after every call; a batch writer (see
// append_json) lets the string run ahead of the cursor and trims it once, in finish().
class JsonWriter {
 public:
  explicit JsonWriter(std::string& out) : JsonWriter(out, false) {}
  struct Batch {};
  JsonWriter(std::string& out, Batch) : JsonWriter(out, true) {}

  void begin_object() { opening('{'); }
  void end_object() { closing('}'); }
  void begin_array() { opening('['); }
  void end_array() { closing(']'); }
  // A key of plain ASCII without characters that need escaping. Literal names are copied
  // with a fixed length, so the compiler writes them without a call.
  template <std::size_t N>
  void key(const char (&name)[N]) {
    constexpr std::size_t kLength = N - 1;
    char* p = room(kLength + 4);
    if (!first_) *p++ = ',';
    *p++ = '"';
    std::memcpy(p, name, kLength);
    p += kLength;
    *p++ = '"';
    *p++ = ':';
    first_ = true;
    done(p);
  }
  void key(std::string_view name) {
    char* p = room(name.size() + 4);
    if (!first_) *p++ = ',';
    *p++ = '"';
    std::memcpy(p, name.data(), name.size());
    p += name.size();
    *p++ = '"';
    *p++ = ':';
    first_ = true;
    done(p);
  }
  void null() { literal("null", 4); }
  void boolean(bool value) {
    if (value) {
      literal("true", 4);
    } else {
      literal("false", 5);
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
  void raw_value(std::string_view json) { literal(json.data(), json.size()); }

  bool ok() const { return ok_; }
  // Trims the string to what was written (a batch writer's last step).
  void finish() { out_.resize(used_); }
  std::string& output() {
    finish();
    return out_;
  }

 private:
  JsonWriter(std::string& out, bool batch) : out_(out), used_(out.size()), batch_(batch) {}

  // Where `n` more bytes may be written.
  char* room(std::size_t n) {
    if (out_.size() - used_ < n) grow(n);
    return out_.data() + used_;
  }
  void grow(std::size_t n);
  // The bytes up to `end` are written.
  void done(char* end) {
    used_ = static_cast<std::size_t>(end - out_.data());
    if (!batch_) out_.resize(used_);
  }
  void opening(char c) {
    char* p = room(2);
    if (!first_) *p++ = ',';
    *p++ = c;
    first_ = true;
    done(p);
  }
  void closing(char c) {
    char* p = room(1);
    *p++ = c;
    first_ = false;
    done(p);
  }
  void literal(const char* text, std::size_t n) {
    if (!batch_) {
      // Straight onto the end: a large raw value is copied once, not sized and then copied.
      if (!first_) out_.push_back(',');
      first_ = false;
      out_.append(text, n);
      used_ = out_.size();
      return;
    }
    char* p = room(n + 1);
    if (!first_) *p++ = ',';
    first_ = false;
    std::memcpy(p, text, n);
    done(p + n);
  }
  template <typename Float>
  void floating(Float value);

  std::string& out_;
  std::size_t used_;
  bool batch_;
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
  JsonWriter writer(out, JsonWriter::Batch{});
  write(writer);
  writer.finish();
  if (writer.ok()) return true;
  out.resize(mark);
  return false;
}

}  // namespace tavik_core
