#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "engine/error.hpp"
#include "errors.hpp"
#include "wire/json_writer.hpp"

namespace tavik_ffi {

// What a call's body ends with: the written JSON value, or an error record.
using Outcome = tavik_core::Result<std::string>;

// Turns a body's outcome into an allocated reply envelope. Throws on allocation failure.
char* make_reply(const Outcome& outcome);
// The "panic" envelope; never fails (falls back to a static reply when memory is exhausted).
char* panic_reply() noexcept;
// Releases a reply made here; null and the static fallback are ignored.
void free_reply(char* reply) noexcept;

// Runs a call's body under a failure capture and answers its reply envelope. No exception
// leaves: a failure midway answers "panic" (engine and registry locks held at that moment
// mark themselves failed while unwinding).
template <class Body>
char* reply_json(Body&& body) noexcept {
  try {
    return make_reply(std::forward<Body>(body)());
  } catch (...) {
    return panic_reply();
  }
}

// Writes one JSON value with `write(JsonWriter&)`; "serialization" when the writer fails.
template <class Write>
Outcome write_value(Write&& write) {
  std::string text;
  if (!tavik_core::append_json(text, 0, std::forward<Write>(write))) return errors::serialization;
  return text;
}

// Test support: a hook run by every export right after it takes an engine's lock.
using FaultHook = void (*)(std::string_view operation);
void set_fault_hook(FaultHook hook) noexcept;
void fault_point(std::string_view operation);

}  // namespace tavik_ffi
