#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "wire/json_document.hpp"

namespace tavik_core::wire {

// What a record's object form does with a member it does not define.
enum class UnknownMembers : std::uint8_t { skip, reject };

inline constexpr std::uint32_t kMissing = UINT32_MAX;

// The shape of one record: its field names in declaration order and its form rules.
struct RecordShape {
  const std::string_view* names;
  std::uint32_t field_count;
  UnknownMembers unknown;
  std::uint32_t min_array;  // fewest array elements (after `array_offset`) accepted
};

// True when an array or object is within the nesting limit. Documents parsed with
// NestingLimit::read_values check each record and list they read with it.
inline bool within_depth(JsonValue v) { return v.depth() <= JsonDocument::max_depth; }

// Collects the members (object form) or elements (array form) of a record into
// `slots` (one per field, kMissing when not given). Fails on any shape violation:
// a non-record value, a repeated defined key, an undefined key under `reject`, or
// an array with fewer than `min_array` or more than `field_count` elements.
// `array_offset` skips leading array elements (a command's tag); `ignored_key` is a
// member name left out of the object form (a command's "type").
bool gather_fields(JsonValue value, const RecordShape& shape, std::uint32_t* slots,
                   std::uint32_t array_offset = 0, std::string_view ignored_key = {});

// Field readers: false when the JSON value is not of the field's type.
bool read_field(JsonValue v, std::uint32_t& out);
bool read_field(JsonValue v, std::uint64_t& out);
bool read_field(JsonValue v, double& out);
bool read_field(JsonValue v, float& out);
bool read_field(JsonValue v, bool& out);
bool read_field(JsonValue v, std::string& out);

template <class T>
bool read_field(JsonValue v, std::optional<T>& out) {
  if (v.is_null()) {
    out.reset();
    return true;
  }
  T value{};
  if (!read_field(v, value)) return false;
  out = std::move(value);
  return true;
}

template <class T>
bool read_field(JsonValue v, std::vector<T>& out) {
  if (v.type() != JsonType::array || !within_depth(v)) return false;
  const std::uint32_t n = v.size();
  out.clear();
  out.resize(n);
  for (std::uint32_t i = 0; i < n; ++i) {
    if (!read_field(v.at(i), out[i])) return false;
  }
  return true;
}

// A field slot: reads it when given; otherwise applies the presence rule.
template <class T>
bool read_required(JsonValue record, std::uint32_t slot, T& out) {
  if (slot == kMissing) return false;
  return read_field(JsonValue{record.doc, slot}, out);
}

template <class T>
bool read_optional(JsonValue record, std::uint32_t slot, std::optional<T>& out) {
  if (slot == kMissing) {
    out.reset();
    return true;
  }
  return read_field(JsonValue{record.doc, slot}, out);
}

// A field with a default: a missing slot keeps `out` as it is (set to the default by the caller).
template <class T>
bool read_defaulted(JsonValue record, std::uint32_t slot, T& out) {
  if (slot == kMissing) return true;
  return read_field(JsonValue{record.doc, slot}, out);
}

// What the one member of an enumerated value's object form may hold.
enum class WordPayload : std::uint8_t { null_or_empty_object, null_only };

// An enumerated value: a name string, or an object with exactly one member named by it
// whose value `payload` allows. Returns the index of the name in `names`.
bool read_enum(JsonValue v, const std::string_view* names, std::size_t count, std::size_t& index,
               WordPayload payload = WordPayload::null_or_empty_object);

}  // namespace tavik_core::wire
