/*
 * Reads scalar JSON values into C++ fields and turns an enumerated value into the index of its
 * name. These overloads are what the header's list, array and optional templates call for each
 * value they hold.
 */
#include "wire/record_reader.hpp"

#include <limits>

namespace tavik_core::wire {

bool read_field(JsonReader& r, std::uint32_t& out) {
  std::uint64_t value = 0;
  // Read at 64 bits first, so that 4294967296 is refused here rather than wrapped to 0 by the
  // cast.
  if (!r.read_unsigned(value) || value > std::numeric_limits<std::uint32_t>::max()) return false;
  out = static_cast<std::uint32_t>(value);
  return true;
}

bool read_field(JsonReader& r, std::uint64_t& out) { return r.read_unsigned(out); }
bool read_field(JsonReader& r, double& out) { return r.read_double(out); }
bool read_field(JsonReader& r, float& out) { return r.read_float(out); }
bool read_field(JsonReader& r, bool& out) { return r.read_bool(out); }
bool read_field(JsonReader& r, std::string& out) { return r.read_string(out); }

bool read_enum(JsonReader& r, const std::string_view* names, std::size_t count, std::size_t& index,
               WordPayload payload) {
  std::string_view name;
  std::string owned;
  if (r.peek() == JsonToken::string) {
    if (!r.read_string_view(name)) return false;
  } else {
    bool first = true;
    if (!r.begin_object() || r.next_member(first, name) != JsonReader::Step::item) return false;
    owned.assign(name);  // the key's text does not outlive the next string read
    name = owned;
    // So {"a":null} passes under both payload rules, while {"a":{}} passes only under
    // null_or_empty_object.
    if (!r.take_null()) {
      bool empty_first = true;
      std::string_view ignored;
      if (payload != WordPayload::null_or_empty_object || !r.begin_object() ||
          r.next_member(empty_first, ignored) != JsonReader::Step::end) {
        return false;
      }
    }
    if (r.next_member(first, name) != JsonReader::Step::end) return false;
    // The call above took `name` as its key output, so point it back at the saved key before
    // comparing.
    name = owned;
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
