/*
 * libtavik_ffi: the caption engine's C interface.
 *
 * Every function except tavik_abi_version and tavik_string_free returns a reply:
 * a NUL-terminated UTF-8 JSON text, either {"ok":true,"value":...} or
 * {"error":{"code":"...","message":"..."},"ok":false}. Each reply is released
 * exactly once with tavik_string_free, on any thread.
 *
 * JSON inputs are 1 byte to 1 MiB, need not be NUL-terminated and are borrowed
 * for the call only; so are sample buffers (1 to 16,000 mono float samples,
 * 4-byte aligned). Time-outs are milliseconds, capped at 30,000.
 * All functions may be called from any thread at any time.
 */
#ifndef TAVIK_FFI_H
#define TAVIK_FFI_H

#include <stddef.h>
#include <stdint.h>

#if defined(_WIN32)
#define TAVIK_FFI_EXPORT __declspec(dllexport)
#else
#define TAVIK_FFI_EXPORT __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* The interface version; callers compare it with 1 before creating an engine. */
TAVIK_FFI_EXPORT uint32_t tavik_abi_version(void);

/* Creates an engine from a configuration; value {"handle":n}. */
TAVIK_FFI_EXPORT char *tavik_engine_create(const uint8_t *config_json, size_t config_len);

/* Removes an engine; value null. Waits on it end with null. */
TAVIK_FFI_EXPORT char *tavik_engine_destroy(uint64_t handle);

/* Applies one command; value: the engine update. */
TAVIK_FFI_EXPORT char *tavik_engine_command(uint64_t handle, const uint8_t *command_json,
                                            size_t command_len);

/* Appends count samples at start to a source's audio history; value: the engine update. */
TAVIK_FFI_EXPORT char *tavik_engine_push_audio(uint64_t handle, uint32_t source, uint64_t session,
                                               uint64_t start, const float *samples, size_t count);

/* Copies up to count retained samples from start into out;
 * value {"available_end":..,"available_start":..,"count":..,"end":..,"start":..}, where
 * available_start..available_end is what the source's history holds. */
TAVIK_FFI_EXPORT char *tavik_engine_read_audio(uint64_t handle, uint32_t source, uint64_t start,
                                               float *out, size_t count);

/* The engine's current snapshot. */
TAVIK_FFI_EXPORT char *tavik_engine_snapshot(uint64_t handle);

/* Caption changes since a cursor, after waiting up to timeout_ms for a snapshot newer than the
 * cursor's "after" (0: no wait); value null when the wait ended without one. */
TAVIK_FFI_EXPORT char *tavik_engine_snapshot_changes(uint64_t handle, const uint8_t *cursor_json,
                                                     size_t cursor_len, uint32_t timeout_ms);

/* The status of one source; "language_request" is the select_language request it awaits an answer to. */
TAVIK_FFI_EXPORT char *tavik_engine_source_status(uint64_t handle, uint32_t source);

/* The latest published snapshot once its version exceeds after, waiting up to timeout_ms;
 * value null on time-out or when the engine is destroyed meanwhile. */
TAVIK_FFI_EXPORT char *tavik_engine_wait_snapshot(uint64_t handle, uint64_t after, uint32_t timeout_ms);

/* Releases a reply; null is ignored. */
TAVIK_FFI_EXPORT void tavik_string_free(char *reply);

#ifdef __cplusplus
}
#endif

#endif /* TAVIK_FFI_H */
