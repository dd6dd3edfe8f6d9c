/*
 * Turns a call's outcome into a malloc'd JSON envelope that the caller owns until free_reply.
 * Normal and panic replies share one allocator, but only the panic path can answer static text, so
 * free_reply compares addresses before freeing. One atomic hook, shared by the whole process, lets
 * tests interrupt calls.
 */
#include "reply.hpp"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>

#include "errors.hpp"

namespace tavik_ffi {

namespace {

// Copied into each panic reply; answered itself (and never freed) when memory is exhausted.
constexpr char kPanicReply[] =
    R"({"error":{"code":"panic","message":"Engine operation panicked; discard this engine"},"ok":false})";

std::atomic<FaultHook> fault_hook{nullptr};

char* allocate_reply(std::string_view text) {
  auto* reply = static_cast<char*>(std::malloc(text.size() + 1));
  if (reply == nullptr) throw std::bad_alloc();
  std::memcpy(reply, text.data(), text.size());
  reply[text.size()] = '\0';
  return reply;
}

}  // namespace

char* make_reply(const Outcome& outcome) {
  std::string text;
  tavik_core::JsonWriter writer(text);
  writer.begin_object();
  if (outcome.ok()) {
    writer.key("ok");
    writer.boolean(true);
    writer.key("value");
    writer.raw_value(*outcome);
  } else {
    writer.key("error");
    writer.begin_object();
    writer.key("code");
    writer.string(outcome.error().code);
    writer.key("message");
    writer.string(outcome.error().message);
    writer.end_object();
    writer.key("ok");
    writer.boolean(false);
  }
  writer.end_object();
  // The text is dropped and the reply rebuilt from the fixed serialization record, so half-written
  // JSON does not leave here.
  if (!writer.ok()) return make_reply(errors::serialization);
  return allocate_reply(text);
}

char* panic_reply() noexcept {
  try {
    return allocate_reply(kPanicReply);
  } catch (...) {
    return const_cast<char*>(kPanicReply);
  }
}

void free_reply(char* reply) noexcept {
  if (reply == nullptr || reply == kPanicReply) return;
  std::free(reply);
}

void set_fault_hook(FaultHook hook) noexcept { fault_hook.store(hook); }

void fault_point(std::string_view operation) {
  // Loaded once into a local, so a concurrent reset to null cannot fall between the test and the
  // call.
  if (const FaultHook hook = fault_hook.load()) hook(operation);
}

}  // namespace tavik_ffi
