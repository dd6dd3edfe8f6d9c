/*
 * Runs engine calls for tests and turns each reply into a std::string, so a test can compare whole
 * replies as text. Every call here goes through take, which copies the reply and frees it.
 * error_reply and ok_reply build the expected text by plain joining, without JSON escaping, so
 * their arguments must already be valid inside JSON.
 */
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "tavik_ffi.h"

namespace tavik_ffi_test {

// Takes a reply's text and releases the reply.
inline std::string take(char* reply) {
  // The copy must come before the free. A null reply becomes a marker text, since a std::string
  // must not be built from null.
  std::string text = reply != nullptr ? reply : "<null reply>";
  tavik_string_free(reply);
  return text;
}

inline const std::uint8_t* bytes(std::string_view text) {
  return reinterpret_cast<const std::uint8_t*>(text.data());
}

inline std::string create(std::string_view config) {
  return take(tavik_engine_create(bytes(config), config.size()));
}

inline std::string command(std::uint64_t handle, std::string_view json) {
  return take(tavik_engine_command(handle, bytes(json), json.size()));
}

inline std::string changes(std::uint64_t handle, std::string_view cursor, std::uint32_t timeout_ms) {
  return take(tavik_engine_snapshot_changes(handle, bytes(cursor), cursor.size(), timeout_ms));
}

inline std::string error_reply(std::string_view code, std::string_view message) {
  return std::string(R"({"error":{"code":")") + std::string(code) + R"(","message":")" + std::string(message) +
         R"("},"ok":false})";
}

inline std::string ok_reply(std::string_view value) {
  return std::string(R"({"ok":true,"value":)") + std::string(value) + "}";
}

// Creates an engine and answers its handle, or 0 when creation failed.
inline std::uint64_t create_handle(std::string_view config = "{}") {
  const std::string reply = create(config);
  const std::string prefix = R"({"ok":true,"value":{"handle":)";
  if (reply.rfind(prefix, 0) != 0) return 0;
  // stoull stops at the first character that is not a digit, so the closing braces need no
  // trimming.
  return std::stoull(reply.substr(prefix.size()));
}

inline constexpr std::string_view kEmptySnapshot =
    R"({"caption_members":[],"captions":[],"sources":[],"target":"zh-CN","version":0})";

}  // namespace tavik_ffi_test
