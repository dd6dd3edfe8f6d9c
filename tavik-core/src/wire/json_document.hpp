#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tavik_core {

class JsonDocument;

enum class JsonType : std::uint8_t {
  null,
  boolean,
  unsigned_integer,  // a non-negative integer token within 64 bits
  negative_integer,  // an integer token with a minus sign
  fraction,          // a token with a fraction or exponent, or an integer beyond 64 bits
  string,
  array,
  object,
};

// A read-only reference to one value of a JsonDocument.
struct JsonValue {
  const JsonDocument* doc = nullptr;
  std::uint32_t index = 0;

  JsonType type() const;
  bool is_null() const { return type() == JsonType::null; }
  // Arrays and objects open around this value, itself included when it is one.
  std::uint32_t depth() const;

  bool as_bool() const;                 // boolean
  std::uint64_t as_unsigned() const;    // unsigned_integer
  std::int64_t as_negative() const;     // negative_integer
  std::string_view as_string() const;   // string
  std::string_view number_text() const; // fraction: the token as written

  // Arrays and objects: element count and the i-th element (object members in document order).
  std::uint32_t size() const;
  JsonValue at(std::uint32_t i) const;
  // For an object member: its key.
  std::string_view key() const;
};

// Where the limit of 127 nested arrays and objects applies.
enum class NestingLimit : std::uint8_t {
  every_value,  // the whole document: a deeper value refuses the parse
  read_values,  // only values a record reader reads (wire::within_depth); skipped ones may nest deeper
};

// One JSON document read under the strict reading rules: a single value with optional
// surrounding white space, valid UTF-8, nesting limited as `NestingLimit` says. Repeated
// keys are kept in document order; the record readers decide what a repeat means.
class JsonDocument {
 public:
  static constexpr std::size_t max_depth = 127;

  // Reads `text`; false when it is not one readable JSON document. Reuses capacity.
  bool parse(std::string_view text, NestingLimit limit = NestingLimit::every_value);
  JsonValue root() const { return {this, root_}; }

  struct Node {
    std::uint32_t key_offset = 0;
    std::uint32_t key_length = 0;
    JsonType type = JsonType::null;
    std::uint32_t depth = 0;
    union {
      bool boolean;
      std::uint64_t unsigned_integer;
      std::int64_t negative_integer;
      struct {
        std::uint32_t offset;
        std::uint32_t length;
      } text;  // string and fraction
      struct {
        std::uint32_t first;
        std::uint32_t count;
      } children;
    };
    Node() : unsigned_integer(0) {}
  };

  const Node& node(std::uint32_t index) const { return nodes_[index]; }
  std::string_view text(std::uint32_t offset, std::uint32_t length) const {
    return std::string_view(strings_).substr(offset, length);
  }

  // Drops buffers that grew unusually large.
  void trim_capacity();

 private:
  friend class JsonSaxBuilder;
  std::vector<Node> nodes_;
  std::vector<Node> stack_;
  std::vector<std::uint32_t> frames_;
  std::string strings_;
  std::uint32_t root_ = 0;
  NestingLimit limit_ = NestingLimit::every_value;
};

// A per-thread document whose buffers are reused from one read to the next.
JsonDocument& thread_json_document();

inline JsonType JsonValue::type() const { return doc->node(index).type; }
inline std::uint32_t JsonValue::depth() const { return doc->node(index).depth; }
inline bool JsonValue::as_bool() const { return doc->node(index).boolean; }
inline std::uint64_t JsonValue::as_unsigned() const { return doc->node(index).unsigned_integer; }
inline std::int64_t JsonValue::as_negative() const { return doc->node(index).negative_integer; }
inline std::string_view JsonValue::as_string() const {
  const auto& n = doc->node(index);
  return doc->text(n.text.offset, n.text.length);
}
inline std::string_view JsonValue::number_text() const { return as_string(); }
inline std::uint32_t JsonValue::size() const { return doc->node(index).children.count; }
inline JsonValue JsonValue::at(std::uint32_t i) const {
  return {doc, doc->node(index).children.first + i};
}
inline std::string_view JsonValue::key() const {
  const auto& n = doc->node(index);
  return doc->text(n.key_offset, n.key_length);
}

}  // namespace tavik_core
