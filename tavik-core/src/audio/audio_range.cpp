/*
 * Reads an AudioRange from JSON and writes it back: both start and end are required, in that order
 * in the array form, and no check is made here that start comes before end.
 */
#include "audio/audio_range.hpp"

#include "wire/json_writer.hpp"
#include "wire/record_reader.hpp"

namespace tavik_core {

namespace {
constexpr std::string_view kFields[] = {"start", "end"};
constexpr wire::RecordShape kShape{kFields, 2, wire::UnknownMembers::skip, 2};
}  // namespace

bool read_field(JsonValue value, AudioRange& out) {
  std::uint32_t slots[2];
  if (!wire::gather_fields(value, kShape, slots)) return false;
  return wire::read_required(value, slots[0], out.start) && wire::read_required(value, slots[1], out.end);
}

void write_audio_range(JsonWriter& writer, const AudioRange& range) {
  writer.audio_range(range.start, range.end);
}

}  // namespace tavik_core
