/*
 * Implements the C interface as thin exported wrappers over functions that return an Outcome,
 * which reply_json turns into the reply text. A call checks and parses its borrowed input first,
 * then finds the engine by handle, locks it, runs one operation and writes the result as JSON.
 * Errors travel back as returned values, while an exception under the lock marks the engine failed
 * for later calls. The two waiting calls block on the engine's publisher instead, without holding
 * its lock, so audio and commands can continue meanwhile.
 */
#include <algorithm>
#include <cstdint>
#include <limits>
#include <span>
#include <utility>

#include "engine/config.hpp"
#include "engine/engine.hpp"
#include "engine/snapshot_publisher.hpp"
#include "engine/snapshot_records.hpp"
#include "engine/update.hpp"
#include "engine_commands/command.hpp"
#include "errors.hpp"
#include "inputs.hpp"
#include "registry.hpp"
#include "reply.hpp"
#include "tavik_ffi.h"

namespace tavik_ffi {
namespace {

using tavik_core::Engine;

Outcome snapshot_value(const tavik_core::EngineSnapshot& snapshot) {
  return write_value([&](tavik_core::JsonWriter& w) { tavik_core::write_snapshot(w, snapshot); });
}

Outcome update_value(const tavik_core::EngineUpdate& update) {
  return write_value([&](tavik_core::JsonWriter& w) { tavik_core::write_update(w, update); });
}

// Runs `body` on the engine under `handle` while holding the engine's lock; `poisoned` when the
// engine is marked failed.
template <class Body>
auto with_engine(std::uint64_t handle, const FfiError& poisoned, std::string_view operation, Body&& body)
    -> decltype(body(std::declval<Engine&>())) {
  // The slot is a shared reference, so a destroy on another thread cannot free the engine during
  // this call. It is declared before the lock and therefore outlives it: the mutex is released
  // before the slot can go.
  auto slot = engine_for_handle(handle);
  if (!slot) return slot.error();
  auto engine = lock_engine(**slot);
  if (!engine) return poisoned;
  // An exception from here on unwinds through the EngineLock, whose destructor marks the engine
  // failed, and later calls get `poisoned`. An error returned by the body leaves the engine
  // usable.
  fault_point(operation);
  return body(engine->engine());
}

Outcome create(const std::uint8_t* data, std::size_t length) {
  if (!json_input_ok(data, length)) return errors::invalid_input;
  auto config = tavik_core::read_config(json_input_text(data, length));
  if (!config) return config.error();
  auto engine = Engine::create(std::move(*config));
  if (!engine) return engine.error();
  // The limit is tested only here, so with 16 engines registered a further create builds its
  // engine in full, then releases it and returns engine_limit.
  auto handle = EngineRegistry::instance().insert(std::move(*engine));
  if (!handle) return handle.error();
  return write_value([&](tavik_core::JsonWriter& w) {
    w.begin_object();
    w.key("handle");
    w.unsigned_integer(*handle);
    w.end_object();
  });
}

Outcome destroy(std::uint64_t handle) {
  // Does not take the engine's lock, so it neither waits for a running operation nor refuses a
  // failed engine. A second destroy of the same handle gets unknown_destroy_handle.
  auto removed = EngineRegistry::instance().remove(handle);
  if (!removed) return removed.error();
  return std::string("null");
}

Outcome command(std::uint64_t handle, const std::uint8_t* data, std::size_t length) {
  if (!json_input_ok(data, length)) return errors::invalid_input;
  // Parsed before the lookup, so the engine is not locked during parsing and a malformed command
  // is reported even when the handle is unknown too.
  auto command = tavik_core::read_command(json_input_text(data, length));
  if (!command) return command.error();
  return with_engine(handle, errors::command_poisoned, "command", [&](Engine& engine) -> Outcome {
    auto update = engine.apply(*command);
    if (!update) return update.error();
    return update_value(*update);
  });
}

Outcome push_audio(std::uint64_t handle, std::uint32_t source, std::uint64_t session, std::uint64_t start,
                   const float* samples, std::size_t count) {
  if (!pcm_buffer_ok(samples, count)) return errors::invalid_pcm;
  return with_engine(handle, errors::engine_poisoned, "push_audio", [&](Engine& engine) -> Outcome {
    // The span views the caller's buffer without copying it, which is why the samples must stay
    // valid until the call returns.
    auto update = engine.push_audio(source, session, start, std::span<const float>(samples, count));
    if (!update) return update.error();
    return update_value(*update);
  });
}

Outcome read_audio(std::uint64_t handle, std::uint32_t source, std::uint64_t start, float* out,
                   std::size_t count) {
  if (!pcm_buffer_ok(out, count)) return errors::invalid_output_pcm;
  return with_engine(handle, errors::engine_poisoned, "read_audio", [&](Engine& engine) -> Outcome {
    // The window and the samples are read under one lock, so no push can move the history between
    // the clamp below and the copy.
    auto window = engine.audio_window(source);
    if (!window) return window.error();
    // Tested by subtraction because start + count could wrap: with count 160, a start within 159
    // of the largest 64-bit value is refused.
    if (start > std::numeric_limits<std::uint64_t>::max() - count) return errors::audio_overflow;
    // Shortens a request that runs past the history. With start 1000, count 500 and a window
    // ending at 1200, end becomes 1200 and the reply's count is 200.
    const std::uint64_t end = std::min<std::uint64_t>(start + count, window->end);
    auto read = engine.read_audio(source, start, end, out);
    if (!read) return read.error();
    return write_value([&](tavik_core::JsonWriter& w) {
      w.begin_object();
      w.key("available_end");
      w.unsigned_integer(window->end);
      w.key("available_start");
      w.unsigned_integer(window->start);
      w.key("count");
      w.unsigned_integer(end - start);
      w.key("end");
      w.unsigned_integer(end);
      w.key("start");
      w.unsigned_integer(start);
      w.end_object();
    });
  });
}

Outcome snapshot(std::uint64_t handle) {
  return with_engine(handle, errors::engine_poisoned, "snapshot",
                     [](Engine& engine) { return snapshot_value(engine.snapshot()); });
}

// The engine's publisher, taken under the engine's lock.
tavik_core::Result<std::shared_ptr<tavik_core::SnapshotPublisher>> publisher_of(std::uint64_t handle) {
  using Publisher = std::shared_ptr<tavik_core::SnapshotPublisher>;
  // Returns a shared pointer so that the caller can wait after the lock and the slot reference are
  // gone. A waiter thus doesn't keep a destroyed engine alive.
  return with_engine(handle, errors::engine_poisoned, "publisher",
                     [](Engine& engine) -> tavik_core::Result<Publisher> { return engine.publisher(); });
}

Outcome snapshot_changes(std::uint64_t handle, const std::uint8_t* data, std::size_t length,
                         std::uint32_t timeout_ms) {
  if (!json_input_ok(data, length)) return errors::invalid_input;
  auto cursor = tavik_core::read_snapshot_cursor(json_input_text(data, length));
  if (!cursor) return cursor.error();
  // Checked ahead of the wait, so a cursor outside the limits fails at once and not after the
  // time-out.
  if (auto limits = tavik_core::check_snapshot_cursor_limits(*cursor); !limits) return limits.error();
  if (timeout_ms != 0) {
    auto publisher = publisher_of(handle);
    if (!publisher) return publisher.error();
    // A cursor with after 12 on an engine at version 9 is an error here, where waiting would only
    // use up the time-out.
    if (cursor->after > (*publisher)->current().version) return errors::cursor_ahead;
    if (!(*publisher)->wait_newer(cursor->after, capped_timeout(timeout_ms)).snapshot) {
      return std::string("null");
    }
  }
  // Looks the handle up again, since the wait held no reference: an engine destroyed in between
  // gives unknown_handle. The changes come from the engine's state now, which may be later than
  // the snapshot that ended the wait.
  return with_engine(handle, errors::engine_poisoned, "snapshot_changes", [&](Engine& engine) -> Outcome {
    auto changes = engine.snapshot_changes(*cursor);
    if (!changes) return changes.error();
    return write_value([&](tavik_core::JsonWriter& w) { tavik_core::write_snapshot_changes(w, *changes); });
  });
}

Outcome source_status(std::uint64_t handle, std::uint32_t source) {
  return with_engine(handle, errors::engine_poisoned, "source_status", [&](Engine& engine) -> Outcome {
    auto status = engine.source_status(source);
    if (!status) return status.error();
    return write_value([&](tavik_core::JsonWriter& w) { tavik_core::write_source_status(w, *status); });
  });
}

Outcome wait_snapshot(std::uint64_t handle, std::uint64_t after, std::uint32_t timeout_ms) {
  auto publisher = publisher_of(handle);
  if (!publisher) return publisher.error();
  // Unlike snapshot_changes, an `after` beyond the current version is not refused but waited on. A
  // timeout_ms of 45,000 is cut to 30 seconds.
  const auto newer = (*publisher)->wait_newer(after, capped_timeout(timeout_ms));
  if (!newer.snapshot) return std::string("null");
  // Written from the published snapshot itself, without locking the engine again.
  return snapshot_value(*newer.snapshot);
}

}  // namespace
}  // namespace tavik_ffi

extern "C" {

// A plain number, not a reply, so there is nothing to release.
uint32_t tavik_abi_version(void) { return 1; }

char* tavik_engine_create(const uint8_t* config_json, size_t config_len) {
  return tavik_ffi::reply_json([&] { return tavik_ffi::create(config_json, config_len); });
}

char* tavik_engine_destroy(uint64_t handle) {
  return tavik_ffi::reply_json([&] { return tavik_ffi::destroy(handle); });
}

char* tavik_engine_command(uint64_t handle, const uint8_t* command_json, size_t command_len) {
  return tavik_ffi::reply_json([&] { return tavik_ffi::command(handle, command_json, command_len); });
}

char* tavik_engine_push_audio(uint64_t handle, uint32_t source, uint64_t session, uint64_t start,
                              const float* samples, size_t count) {
  return tavik_ffi::reply_json(
      [&] { return tavik_ffi::push_audio(handle, source, session, start, samples, count); });
}

char* tavik_engine_read_audio(uint64_t handle, uint32_t source, uint64_t start, float* out, size_t count) {
  return tavik_ffi::reply_json([&] { return tavik_ffi::read_audio(handle, source, start, out, count); });
}

char* tavik_engine_snapshot(uint64_t handle) {
  return tavik_ffi::reply_json([&] { return tavik_ffi::snapshot(handle); });
}

// With a nonzero timeout_ms this can block the calling thread, as tavik_engine_wait_snapshot can.
char* tavik_engine_snapshot_changes(uint64_t handle, const uint8_t* cursor_json, size_t cursor_len,
                                    uint32_t timeout_ms) {
  return tavik_ffi::reply_json(
      [&] { return tavik_ffi::snapshot_changes(handle, cursor_json, cursor_len, timeout_ms); });
}

char* tavik_engine_source_status(uint64_t handle, uint32_t source) {
  return tavik_ffi::reply_json([&] { return tavik_ffi::source_status(handle, source); });
}

char* tavik_engine_wait_snapshot(uint64_t handle, uint64_t after, uint32_t timeout_ms) {
  return tavik_ffi::reply_json([&] { return tavik_ffi::wait_snapshot(handle, after, timeout_ms); });
}

void tavik_string_free(char* reply) { tavik_ffi::free_reply(reply); }

}  // extern "C"
