#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "wire/json_reader.hpp"

namespace tavik_core::wire {

// What a record's object form does with a member it does not define.
enum class UnknownMembers : std::uint8_t { skip, reject };

// The shape of one record: its field names in declaration order and its form rules. The
// engine's and the application's records differ only in these policies.
struct RecordShape {
  const std::string_view* names;
  std::uint32_t field_count;
  UnknownMembers unknown;
  std::uint32_t min_array;  // fewest array elements accepted
  std::uint32_t required;   // a bit per field that must be given
};

// The bits of the listed fields.
constexpr std::uint32_t field_bits(std::initializer_list<std::uint32_t> fields) {
  std::uint32_t bits = 0;
  for (const std::uint32_t field : fields) bits |= 1u << field;
  return bits;
}

// The bits of fields 0..count-1.
constexpr std::uint32_t first_fields(std::uint32_t count) { return count >= 32 ? ~0u : (1u << count) - 1; }

// The index of `key` among the shape's names, or field_count. Writers keep one order, so the
// search starts at the field after the last one matched (`hint`) and wraps around.
inline std::uint32_t field_index(const RecordShape& shape, std::string_view key, std::uint32_t hint) {
  const auto same = [&key](std::string_view name) {
    return name.size() == key.size() && json_detail::same_bytes(name.data(), key.data(), key.size());
  };
  for (std::uint32_t field = hint; field < shape.field_count; ++field) {
    if (same(shape.names[field])) return field;
  }
  for (std::uint32_t field = 0; field < hint && field < shape.field_count; ++field) {
    if (same(shape.names[field])) return field;
  }
  return shape.field_count;
}

// Reads the members of an object whose brace is consumed: `read_member(i)` reads field i's
// value. Fails on a repeated defined key, an undefined key under `reject`, or a missing
// required field. `ignored_key` is passed over once (a command's "type"); a repeat fails.
template <class ReadMember>
bool read_object_fields(JsonReader& r, const RecordShape& shape, ReadMember&& read_member,
                        std::string_view ignored_key = {}) {
  std::uint32_t given = 0;
  std::uint32_t hint = 0;
  bool ignored_seen = false;
  std::string_view key;
  for (bool first = true;;) {
    // The key the writer's order gives next is tried first, as it stands in the text.
    bool matched = false;
    const JsonReader::Step step = hint < shape.field_count ? r.next_member(first, shape.names[hint], key, matched)
                                                           : r.next_member(first, key);
    if (step == JsonReader::Step::end) break;
    if (step == JsonReader::Step::error) return false;
    if (!ignored_key.empty() && key == ignored_key) {
      if (ignored_seen || !r.skip_value()) return false;
      ignored_seen = true;
      continue;
    }
    const std::uint32_t field = matched ? hint : field_index(shape, key, hint);
    if (field == shape.field_count) {
      if (shape.unknown == UnknownMembers::reject || !r.skip_value()) return false;
      continue;
    }
    if (given & (1u << field)) return false;
    given |= 1u << field;
    hint = field + 1;
    if (!read_member(field)) return false;
  }
  return (given & shape.required) == shape.required;
}

// Reads the elements of an array whose bracket (and `first` already) is consumed, one per
// field in declaration order.
template <class ReadMember>
bool read_array_fields(JsonReader& r, const RecordShape& shape, ReadMember&& read_member, bool first = true) {
  std::uint32_t count = 0;
  for (;;) {
    const JsonReader::Step step = r.next_element(first);
    if (step == JsonReader::Step::end) break;
    if (step == JsonReader::Step::error || count == shape.field_count) return false;
    if (!read_member(count)) return false;
    ++count;
  }
  return count >= shape.min_array && (first_fields(count) & shape.required) == shape.required;
}

// Reads one record in object or array form; anything else fails.
template <class ReadMember>
bool read_record(JsonReader& r, const RecordShape& shape, ReadMember&& read_member) {
  switch (r.peek()) {
    case JsonToken::object:
      return r.begin_object() && read_object_fields(r, shape, read_member);
    case JsonToken::array:
      return r.begin_array() && read_array_fields(r, shape, read_member);
    default:
      return false;
  }
}

// Field readers: false when the JSON value is not of the field's type.
bool read_field(JsonReader& r, std::uint32_t& out);
bool read_field(JsonReader& r, std::uint64_t& out);
bool read_field(JsonReader& r, double& out);
bool read_field(JsonReader& r, float& out);
bool read_field(JsonReader& r, bool& out);
bool read_field(JsonReader& r, std::string& out);

// Null is none; anything else is read as the inner type.
template <class T>
bool read_field(JsonReader& r, std::optional<T>& out) {
  if (r.take_null()) {
    out.reset();
    return true;
  }
  return read_field(r, out.emplace());
}

// The elements of an array, each read by `read_element(r, element)`.
template <class T, class ReadElement>
bool read_list(JsonReader& r, std::vector<T>& out, ReadElement&& read_element) {
  if (!r.begin_array()) return false;
  out.clear();
  for (bool first = true;;) {
    const JsonReader::Step step = r.next_element(first);
    if (step == JsonReader::Step::end) return true;
    if (step == JsonReader::Step::error || !read_element(r, out.emplace_back())) return false;
  }
}

template <class T>
bool read_field(JsonReader& r, std::vector<T>& out) {
  return read_list(r, out, [](JsonReader& reader, T& element) { return read_field(reader, element); });
}

// An array of exactly N elements.
template <class T, std::size_t N>
bool read_field(JsonReader& r, std::array<T, N>& out) {
  if (!r.begin_array()) return false;
  std::size_t count = 0;
  for (bool first = true;;) {
    const JsonReader::Step step = r.next_element(first);
    if (step == JsonReader::Step::end) return count == N;
    if (step == JsonReader::Step::error || count == N || !read_field(r, out[count])) return false;
    ++count;
  }
}

// What the one member of an enumerated value's object form may hold.
enum class WordPayload : std::uint8_t { null_or_empty_object, null_only };

// An enumerated value: a name string, or an object with exactly one member named by it
// whose value `payload` allows. Gives the index of the name in `names`.
bool read_enum(JsonReader& r, const std::string_view* names, std::size_t count, std::size_t& index,
               WordPayload payload = WordPayload::null_or_empty_object);

template <class E, std::size_t N>
bool read_enum_value(JsonReader& r, const std::string_view (&names)[N], E& out,
                     WordPayload payload = WordPayload::null_or_empty_object) {
  std::size_t index = 0;
  if (!read_enum(r, names, N, index, payload)) return false;
  out = static_cast<E>(index);
  return true;
}

// Reads one whole document: `read_root(r)` reads its value, and only white space may follow.
template <class ReadRoot>
bool read_document(std::string_view text, NestingLimit limit, ReadRoot&& read_root) {
  JsonReader r(text, limit);
  return read_root(r) && r.finish();
}

}  // namespace tavik_core::wire
