#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "tavik_ffi.h"

namespace {

std::string take(char* reply) {
  std::string text = reply != nullptr ? reply : "";
  tavik_string_free(reply);
  return text;
}

std::uint64_t create_engine() {
  const std::string config = "{}";
  const std::string reply =
      take(tavik_engine_create(reinterpret_cast<const std::uint8_t*>(config.data()), config.size()));
  const std::string prefix = R"({"ok":true,"value":{"handle":)";
  if (reply.rfind(prefix, 0) != 0) return 0;
  return std::stoull(reply.substr(prefix.size()));
}

bool is_envelope(const std::string& reply) {
  return reply.rfind(R"({"ok":true,"value":)", 0) == 0 || reply.rfind(R"({"error":{"code":")", 0) == 0;
}

// Calls on one engine from several threads while another thread destroys it: every call
// answers a well-formed reply, and waits end once the engine is gone.
TEST(ConcurrencyTest, CallsRaceWithDestroy) {
  for (int round = 0; round < 20; ++round) {
    const auto handle = create_engine();
    ASSERT_NE(handle, 0u);
    std::atomic<bool> failed{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < 50; ++i) {
          const std::string reply = t % 2 == 0 ? take(tavik_engine_snapshot(handle))
                                               : take(tavik_engine_wait_snapshot(handle, 0, 1));
          if (!is_envelope(reply)) failed = true;
        }
      });
    }
    std::thread waiter([&] {
      // Either the wait ends with null when the engine goes, or the handle is already gone.
      const std::string reply = take(tavik_engine_wait_snapshot(handle, 0, 30'000));
      if (reply != R"({"ok":true,"value":null})" &&
          reply != R"({"error":{"code":"invalid_handle","message":"Unknown or released engine handle"},"ok":false})") {
        failed = true;
      }
    });
    std::this_thread::yield();
    EXPECT_EQ(take(tavik_engine_destroy(handle)), R"({"ok":true,"value":null})");
    for (auto& thread : threads) thread.join();
    waiter.join();
    EXPECT_FALSE(failed.load());
  }
}

TEST(ConcurrencyTest, EnginesAreCreatedAndDestroyedFromManyThreads) {
  std::atomic<int> created{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 25; ++i) {
        const auto handle = create_engine();
        if (handle == 0) continue;  // the sixteen slots may all be taken for a moment
        ++created;
        take(tavik_engine_snapshot(handle));
        take(tavik_engine_destroy(handle));
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_GT(created.load(), 0);
}

}  // namespace
