/*
 * Lets several threads use one engine at the same time and expects every call to succeed, apart
 * from reads of audio that is not available. One thread pushes audio, one sends recognition and
 * speaker results, one reads audio and state, and two wait for new snapshots. They are linked by
 * audio_end, the end of the audio pushed so far, from which the ranges of the other threads are
 * taken. Failures are counted and checked after all threads have been joined.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "tavik_ffi.h"

namespace {

using nlohmann::json;

json take_json(char* reply) {
  EXPECT_NE(reply, nullptr);
  // EXPECT_NE does not return on failure, so null needs its own exit before the parse.
  if (reply == nullptr) return json();
  json parsed = json::parse(reply);
  tavik_string_free(reply);
  return parsed;
}

json run(std::uint64_t handle, const std::string& command) {
  return take_json(tavik_engine_command(handle, reinterpret_cast<const std::uint8_t*>(command.data()), command.size()));
}

// Commands, pushes, reads and waits from several threads on one engine.
TEST(EngineRoadStressTest, CommandsPushesAndWaitsShareOneEngine) {
  // No target: nobody answers translation jobs here, and committed captions must stay evictable.
  const std::string config = R"({"max_segments":64,"target":null})";
  const json created = take_json(tavik_engine_create(reinterpret_cast<const std::uint8_t*>(config.data()), config.size()));
  ASSERT_TRUE(created["ok"].get<bool>());
  const auto handle = created["value"]["handle"].get<std::uint64_t>();
  ASSERT_TRUE(run(handle, R"({"type":"start","source":0,"locale":"en","backend":"soniox"})")["ok"].get<bool>());
  ASSERT_TRUE(run(handle, R"({"type":"ready","source":0,"epoch":1})")["ok"].get<bool>());

  constexpr int kOperations = 300;
  // Written by the capture thread alone, so its separate load and store lose no update.
  std::atomic<std::uint64_t> audio_end{0};
  std::atomic<bool> done{false};
  std::atomic<int> failures{0};
  const auto expect_ok = [&failures](const json& reply) {
    if (!reply.is_object() || !reply.value("ok", false)) {
      // fetch_add returns the count before the addition, so at most one thread sees 0 and prints;
      // later failures are only counted.
      if (failures.fetch_add(1) == 0) ADD_FAILURE() << reply.dump();
    }
  };

  std::vector<std::thread> threads;
  threads.emplace_back([&] {  // capture
    std::vector<float> block(1600, 0.25f);
    for (int i = 0; i < kOperations; ++i) {
      const std::uint64_t start = audio_end.load();
      expect_ok(take_json(tavik_engine_push_audio(handle, 0, 1, start, block.data(), block.size())));
      // Stored only after the push has returned, so the other threads do not take ranges from
      // samples still on their way.
      audio_end.store(start + block.size());
    }
  });
  threads.emplace_back([&] {  // recognition and speakers
    std::uint64_t segment_start = 0;
    std::uint64_t last_end = 0;
    for (int i = 1; i <= kOperations; ++i) {
      // The segment number is i / 4 + 1: results 1 to 3 belong to segment 1, and 4 to 7 to segment
      // 2. Results 3, 7, 11 and so on are final, so each segment is closed before the next one
      // opens.
      if (i % 4 == 0) segment_start = last_end;  // a new caption starts where the last one ended
      // Read once for each result, because the capture thread moves it on meanwhile; the range and
      // last_end must agree.
      const std::uint64_t end = audio_end.load();
      const std::uint64_t start = segment_start;
      last_end = end;
      const std::string range = "[" + std::to_string(start) + "," + std::to_string(end) + "]";
      const std::string key = "[0,1," + std::to_string(i / 4 + 1) + "]";
      expect_ok(run(handle, R"({"type":"recognition","key":)" + key + R"(,"sequence":)" + std::to_string(i) +
                                R"(,"range":)" + range + R"(,"text":"word )" + std::to_string(i) +
                                R"(","is_final":)" + (i % 4 == 3 ? "true" : "false") + "}"));
      // No audio may have come since the segment opened. The range is then empty, and no speakers
      // are sent for it.
      if (start < end && i % 5 == 0) {
        expect_ok(run(handle, R"({"type":"speakers","source":0,"session":1,"revision":)" + std::to_string(i) +
                                  R"(,"range":)" + range + R"(,"spans":[{"speaker":"A","range":)" + range + "}]}"));
      }
    }
  });
  threads.emplace_back([&] {  // reader
    std::vector<float> out(1600);
    for (int i = 0; i < kOperations; ++i) {
      const std::uint64_t end = audio_end.load();
      // Unsigned subtraction would wrap round while fewer than 1600 samples have been pushed, so
      // the start stays at 0 until then.
      const std::uint64_t start = end > 1600 ? end - 1600 : 0;
      // A slow reader may fall behind the bounded history; that answer is expected, anything else is not.
      const json read = take_json(tavik_engine_read_audio(handle, 0, start, out.data(), out.size()));
      if (!(read.is_object() && read.contains("error") && read["error"]["code"] == "audio_unavailable")) {
        expect_ok(read);
      }
      expect_ok(take_json(tavik_engine_snapshot(handle)));
      expect_ok(take_json(tavik_engine_source_status(handle, 0)));
    }
  });
  for (int waiter = 0; waiter < 2; ++waiter) {
    threads.emplace_back([&, waiter] {
      std::uint64_t seen = 0;
      // Each wait lasts 20 ms at most, so a waiter soon sees done even when nothing more is
      // published.
      for (int i = 0; i < kOperations && !done.load(); ++i) {
        json reply;
        if (waiter == 0) {
          reply = take_json(tavik_engine_wait_snapshot(handle, seen, 20));
          // A successful reply with a null value means that nothing newer came in time; seen then
          // stays as it is.
          if (reply.value("ok", false) && !reply["value"].is_null()) {
            const auto version = reply["value"]["version"].get<std::uint64_t>();
            // The wait asked for something newer than seen, so an equal or lower version breaks
            // its promise.
            if (version <= seen) ++failures;
            seen = version;
          }
        } else {
          const std::string cursor =
              R"({"after":)" + std::to_string(seen) + R"(,"history_limit":20,"known_keys":[]})";
          reply = take_json(tavik_engine_snapshot_changes(
              handle, reinterpret_cast<const std::uint8_t*>(cursor.data()), cursor.size(), 20));
          if (reply.value("ok", false) && !reply["value"].is_null()) {
            seen = reply["value"]["snapshot"]["version"].get<std::uint64_t>();
          }
        }
        expect_ok(reply);
      }
    });
  }
  // Threads 0 to 2 produce and read, 3 and 4 wait. done may be set only after the first three have
  // ended, or the waiters could stop while there is still work to race with.
  for (std::size_t i = 0; i < 3; ++i) threads[i].join();
  done.store(true);
  for (std::size_t i = 3; i < threads.size(); ++i) threads[i].join();

  EXPECT_EQ(failures.load(), 0);
  const json snapshot = take_json(tavik_engine_snapshot(handle));
  EXPECT_EQ(snapshot["value"]["sources"][0]["state"], "running");
  EXPECT_TRUE(take_json(tavik_engine_destroy(handle))["ok"].get<bool>());
}

}  // namespace
