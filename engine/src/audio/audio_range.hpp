#pragma once

#include <cstdint>

namespace tavik_core {

class JsonWriter;
class JsonReader;

// A half-open range of sample positions on one source's timeline.
struct AudioRange {
  std::uint64_t start = 0;
  std::uint64_t end = 0;

  friend constexpr bool operator==(const AudioRange&, const AudioRange&) = default;
};

// Reads an AudioRange in object or array form (undefined members skipped).
bool read_field(JsonReader& reader, AudioRange& out);

// Writes {"end":…,"start":…}.
void write_audio_range(JsonWriter& writer, const AudioRange& range);

}  // namespace tavik_core
