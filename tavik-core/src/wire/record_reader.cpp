/*
 * Converts parsed JSON values into typed fields. gather_fields first maps an object's members by
 * name, or an array's elements by position, to slots that hold node indices; read_field and
 * read_enum then convert single values and return false on a type they do not accept. Slots point
 * into the value's document, so it must stay unchanged until the fields are read.
 */
#include "wire/record_reader.hpp"

#include <charconv>
#include <limits>
#include <system_error>
#include <type_traits>

namespace tavik_core::wire {

namespace {

// A fraction token read whole as T; false when it does not parse (out of range included).
template <class T>
bool parse_fraction(std::string_view text, T& out) {
  T value = 0;
  const auto result = std::from_chars(text.data(), text.data() + text.size(), value);
  // Requires the whole token to be consumed, and leaves out untouched on failure.
  if (result.ec != std::errc() || result.ptr != text.data() + text.size()) return false;
  out = value;
  return true;
}

// Any number token as T.
template <class T>
bool read_number(JsonValue v, T& out) {
  switch (v.type()) {
    case JsonType::unsigned_integer:
      // Large integers may be rounded here: float cannot hold 16777217.
      out = static_cast<T>(v.as_unsigned());
      return true;
    case JsonType::negative_integer:
      out = static_cast<T>(v.as_negative());
      return true;
    case JsonType::fraction: {
      // 1e39 fails as float, parses as double and becomes infinity. 1e400 fits neither type and is
      // refused.
      if (parse_fraction(v.number_text(), out)) return true;
      if constexpr (std::is_same_v<T, float>) {
        // Beyond the single-precision range: an infinity (or zero) of the same sign.
        double wide = 0;
        if (!parse_fraction(v.number_text(), wide)) return false;
        out = static_cast<float>(wide);
        return true;
      }
      return false;
    }
    default:
      return false;
  }
}

}  // namespace

// slots needs room for shape.field_count entries. After a false result it may be partly filled.
bool gather_fields(JsonValue value, const RecordShape& shape, std::uint32_t* slots,
                   std::uint32_t array_offset, std::string_view ignored_key) {
  for (std::uint32_t i = 0; i < shape.field_count; ++i) slots[i] = kMissing;
  const JsonType type = value.type();
  // A document parsed with read_values may nest deeper than the limit, so depth is checked when a
  // container is actually read.
  if ((type == JsonType::object || type == JsonType::array) && !within_depth(value)) return false;
  if (type == JsonType::object) {
    const std::uint32_t size = value.size();
    for (std::uint32_t m = 0; m < size; ++m) {
      const JsonValue member = value.at(m);
      const std::string_view key = member.key();
      // Skipped before the lookup, so this key may repeat and passes even where unknown members
      // are rejected.
      if (!ignored_key.empty() && key == ignored_key) continue;
      std::uint32_t field = 0;
      while (field < shape.field_count && shape.names[field] != key) ++field;
      if (field == shape.field_count) {
        if (shape.unknown == UnknownMembers::reject) return false;
        continue;
      }
      // A repeated known field refuses the record; neither the first nor the last one wins.
      if (slots[field] != kMissing) return false;
      slots[field] = member.index;
    }
    return true;
  }
  if (type == JsonType::array) {
    const std::uint32_t size = value.size();
    // Must come before the subtraction, which would wrap around. With size 3 and offset 1, count
    // is 2 and slot 0 gets element 1; fields beyond count stay kMissing.
    if (size < array_offset) return false;
    const std::uint32_t count = size - array_offset;
    if (count < shape.min_array || count > shape.field_count) return false;
    for (std::uint32_t i = 0; i < count; ++i) slots[i] = value.at(array_offset + i).index;
    return true;
  }
  return false;
}

// Goes by the token's type, so 1.0 is refused as a fraction, and 4294967296 is refused by the
// range check.
bool read_field(JsonValue v, std::uint32_t& out) {
  if (v.type() != JsonType::unsigned_integer) return false;
  const std::uint64_t value = v.as_unsigned();
  if (value > std::numeric_limits<std::uint32_t>::max()) return false;
  out = static_cast<std::uint32_t>(value);
  return true;
}

bool read_field(JsonValue v, std::uint64_t& out) {
  if (v.type() != JsonType::unsigned_integer) return false;
  out = v.as_unsigned();
  return true;
}

bool read_field(JsonValue v, double& out) { return read_number(v, out); }

bool read_field(JsonValue v, float& out) { return read_number(v, out); }

bool read_field(JsonValue v, bool& out) {
  if (v.type() != JsonType::boolean) return false;
  out = v.as_bool();
  return true;
}

bool read_field(JsonValue v, std::string& out) {
  if (v.type() != JsonType::string) return false;
  out.assign(v.as_string());
  return true;
}

// Accepts a word as a plain string or as the key of a one-member object, such as "a" or
// {"a":null}. index is written only on a match.
bool read_enum(JsonValue v, const std::string_view* names, std::size_t count, std::size_t& index,
               WordPayload payload) {
  std::string_view name;
  if (v.type() == JsonType::string) {
    name = v.as_string();
  } else if (v.type() == JsonType::object && v.size() == 1 && within_depth(v)) {
    const JsonValue member = v.at(0);
    const JsonType inner = member.type();
    // The type test comes first because size() reads a union member that is meaningful only for
    // containers.
    const bool empty_object = inner == JsonType::object && member.size() == 0 &&
                              payload == WordPayload::null_or_empty_object && within_depth(member);
    if (!(inner == JsonType::null || empty_object)) return false;
    name = member.key();
  } else {
    return false;
  }
  for (std::size_t i = 0; i < count; ++i) {
    if (names[i] == name) {
      index = i;
      return true;
    }
  }
  return false;
}

}  // namespace tavik_core::wire
