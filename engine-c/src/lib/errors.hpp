/*
 * Gives the C layer a fixed set of constant errors for input checks, handle lookups and failed
 * engines, to be returned by name where a call is refused. Several share one code and differ only
 * in message, so callers that branch on the code see one case.
 */
#pragma once

#include "engine/error.hpp"

namespace tavik_ffi {

// The interface's own errors: the same {code, message} shape as the engine's.
using FfiError = tavik_core::EngineError;

namespace errors {
inline constexpr FfiError invalid_input{"invalid_input", "Expected 1 byte to 1 MiB of UTF-8 JSON"};
inline constexpr FfiError cursor_ahead{"invalid_snapshot_cursor", "Snapshot cursor is newer than the engine"};
inline constexpr FfiError invalid_pcm{"invalid_audio", "Invalid PCM pointer or sample count"};
inline constexpr FfiError invalid_output_pcm{"invalid_audio", "Invalid output PCM buffer"};
inline constexpr FfiError audio_overflow{"invalid_range", "Audio index overflow"};
inline constexpr FfiError unknown_handle{"invalid_handle", "Unknown or released engine handle"};
inline constexpr FfiError unknown_destroy_handle{"invalid_handle", "Unknown engine handle"};
// The 16 is written out as text and has to change together with EngineRegistry::max_engines, which
// insert tests.
inline constexpr FfiError engine_limit{"engine_limit", "At most 16 engine handles are allowed"};
inline constexpr FfiError registry_poisoned{"poisoned", "Engine registry is unavailable"};
// Replaces engine_poisoned for tavik_engine_command alone; both carry the code "poisoned".
inline constexpr FfiError command_poisoned{"poisoned", "Discard this engine after its failed operation"};
inline constexpr FfiError engine_poisoned{"poisoned", "Engine state is unavailable"};
inline constexpr FfiError panic{"panic", "Engine operation panicked; discard this engine"};
inline constexpr FfiError serialization = tavik_core::kSerializationError;
}  // namespace errors

}  // namespace tavik_ffi
