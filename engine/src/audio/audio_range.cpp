/*
 * Reads and writes a sample range as JSON; the reading callback relies on the order of kFields,
 * where index 0 is the start and the other index the end.
 */
#include "audio/audio_range.hpp"

#include "wire/json_writer.hpp"
#include "wire/record_reader.hpp"

namespace tavik_core {

namespace {
constexpr std::string_view kFields[] = {"start", "end"};
constexpr wire::RecordShape kShape{kFields, 2, wire::UnknownMembers::skip, 2, wire::first_fields(2)};
}  // namespace

bool read_field(JsonReader& r, AudioRange& out) {
  return wire::read_record(r, kShape, [&](std::uint32_t i) {
    return wire::read_field(r, i == 0 ? out.start : out.end);
  });
}

void write_audio_range(JsonWriter& writer, const AudioRange& range) {
  writer.audio_range(range.start, range.end);
}

}  // namespace tavik_core
