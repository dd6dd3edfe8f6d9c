/*
 * Drives one engine per test through the exported C functions and compares the JSON replies with
 * expected text. The fixture creates the engine and destroys it afterwards, while small builders
 * assemble the long expected replies. The tests follow a source from start to retirement, probe
 * the limits of audio pushes and reads, wake blocked waiters from another thread and feed speaker
 * data to a caption. Version numbers tie the steps together: accepted changes raise them by one,
 * so a reordered or added command shifts the expectations after it.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <future>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "engine/snapshot_publisher.hpp"
#include "lib/registry.hpp"
#include "reply_helpers.hpp"
#include "tavik_ffi.h"

namespace tavik_ffi_test {
namespace {

using namespace std::chrono_literals;

// One engine for the length of a test.
class Road : public ::testing::Test {
 protected:
  void SetUp() override {
    handle_ = create_handle("{}");
    // A fatal failure here keeps the test body from running; TearDown still runs and finds handle
    // 0.
    ASSERT_NE(handle_, 0u);
  }
  void TearDown() override {
    // Handle 0 means there is nothing left to release, either because creation failed or because
    // the test destroyed the engine itself.
    if (handle_ != 0) tavik_string_free(tavik_engine_destroy(handle_));
  }

  std::string run(std::string_view json) { return command(handle_, json); }
  // Pushes to source 0 only; start is the index of the first sample on the source's timeline, and
  // every sample has the same value.
  std::string push(std::uint64_t session, std::uint64_t start, std::size_t count, float value = 0.0f) {
    std::vector<float> samples(count, value);
    return take(tavik_engine_push_audio(handle_, 0, session, start, samples.data(), samples.size()));
  }
  std::string snapshot() { return take(tavik_engine_snapshot(handle_)); }
  // Starts source 0 and feeds it one second of silence.
  void start_running() {
    // Start and ready raise the version to 1 and 2, and the audio leaves it there. Tests that call
    // this therefore begin at version 2, in session 1 and epoch 1, with the next sample due at
    // 16000.
    run(R"({"type":"start","source":0,"locale":"en_us","backend":"soniox"})");
    run(R"({"type":"ready","source":0,"epoch":1})");
    push(1, 0, 16000);
  }

  // Returns once `count` callers are blocked waiting on the engine's publisher.
  void await_waiters(std::size_t count) {
    auto slot = tavik_ffi::engine_for_handle(handle_);
    // A failed assertion leaves only this helper; the calling test carries on.
    ASSERT_TRUE(slot.ok());
    std::shared_ptr<tavik_core::SnapshotPublisher> publisher;
    {
      // The lock lasts just long enough to copy the shared pointer. Spinning while holding it
      // would keep out the very calls whose arrival is awaited.
      auto engine = tavik_ffi::lock_engine(**slot);
      ASSERT_TRUE(engine.has_value());
      publisher = engine->engine().publisher();
    }
    while (publisher->waiting() < count) std::this_thread::yield();
  }

  std::uint64_t handle_ = 0;
};

// Replies are compared as whole strings, so the keys must stay in this alphabetical order. The
// translation is fixed at null and the warnings at empty, so a command that yields either fails
// the comparison.
std::string update(std::string_view effects, std::uint64_t version, std::string_view records = "[]",
                   bool ignored = false) {
  return ok_reply(std::string(R"({"effects":)") + std::string(effects) + R"(,"ignored":)" +
                  (ignored ? "true" : "false") + R"(,"records":)" + std::string(records) +
                  R"(,"translation":null,"version":)" + std::to_string(version) + R"(,"warnings":[]})");
}

// The caption "hello" with its pending translation request.
std::string hello_caption(std::string_view phase, std::uint64_t request) {
  // Only the phase and the request id vary. In these tests the id equals the version that produced
  // the caption: 3 while partial, 4 once committed.
  return std::string(
             R"({"alignment_revision":0,"asr_sequence":1,"key":{"epoch":1,"segment":1,"source":0},"locale":"en-US",)"
             R"("ordinal":2,"phase":")") +
         std::string(phase) +
         R"(","presentation_order":2,"range":{"end":8000,"start":0},"session":1,"speaker_disabled":false,)"
         R"("speaker_revision":0,"speakers":[],"text":"hello","text_revision":1,"translation":null,)"
         R"("translation_attempt":{"error":null,"request_id":)" +
         std::to_string(request) + R"(,"source_revision":1,"state":"pending","target":"zh-CN"},"words":[]})";
}

// The locale reads en-US although the tests start the source with en_us, so this also checks that
// the tag was normalised.
std::string source_status(std::string_view state) {
  return std::string(
             R"({"automatic":false,"auxiliary_disabled":false,"backend":"soniox","diarization_disabled":false,)"
             R"("epoch":1,"error":null,"language_detection_disabled":false,"locale":"en-US","session":1,)"
             R"("source":0,"state":")") +
         std::string(state) + R"("})";
}

// The version counts the steps: start 1, ready 2, recognition 3, finalisation 4, stop 5,
// retirement 6. Pushing audio in between leaves it at 2.
TEST_F(Road, SourceRunsFromStartToRetirement) {
  EXPECT_EQ(run(R"({"type":"start","source":0,"locale":"en_us","backend":"soniox"})"),
            update(R"([{"backend":"soniox","epoch":1,"locale":"en-US","origin":0,"source":0,"type":"start_asr"}])", 1));
  EXPECT_EQ(run(R"({"type":"ready","source":0,"epoch":1})"),
            update(R"([{"epoch":1,"origin":0,"source":0,"type":"pump_audio"}])", 2));

  EXPECT_EQ(push(1, 0, 16000), update("[]", 2));
  // Filled with ones, so the later comparison with zeros proves that the read wrote all 1600
  // samples.
  std::vector<float> out(1600, 1.0f);
  EXPECT_EQ(take(tavik_engine_read_audio(handle_, 0, 0, out.data(), out.size())),
            ok_reply(R"({"available_end":16000,"available_start":0,"count":1600,"end":1600,"start":0})"));
  EXPECT_EQ(out, std::vector<float>(1600, 0.0f));

  // A partial result answers no effects and no records; the caption shows up only in the snapshot
  // that follows.
  EXPECT_EQ(run(R"({"type":"recognition","key":{"source":0,"epoch":1,"segment":1},"sequence":1,)"
                R"("range":{"start":0,"end":8000},"text":"hello","is_final":false})"),
            update("[]", 3));
  EXPECT_EQ(snapshot(), ok_reply(R"({"caption_members":[{"epoch":1,"segment":1,"source":0}],"captions":[)" +
                                 hello_caption("partial", 3) + R"(],"sources":[)" + source_status("running") +
                                 R"(],"target":"zh-CN","version":3})"));

  // Finalising through sample 8000 reaches the end of the caption's range, 0 to 8000, so it is
  // committed. It comes back as a record, with a new translation request id.
  EXPECT_EQ(run(R"({"type":"asr_finalized","source":0,"epoch":1,"sequence":1,"through":8000})"),
            update("[]", 4, "[" + hello_caption("committed", 4) + "]"));
  EXPECT_EQ(run(R"({"type":"stop","source":0})"),
            update(R"([{"drain":false,"epoch":1,"source":0,"type":"stop_asr"}])", 5));
  EXPECT_EQ(run(R"({"type":"retired","source":0,"epoch":1})"), update("[]", 6));
  EXPECT_EQ(take(tavik_engine_source_status(handle_, 0)), ok_reply(source_status("stopped")));
  // The committed caption outlives its source's run.
  EXPECT_NE(snapshot().find(hello_caption("committed", 4)), std::string::npos);
}

TEST_F(Road, AudioBoundariesAnswerTheirErrors) {
  start_running();
  // One sample more than a push may carry, so the oversized call below still points at real
  // memory.
  std::vector<float> block(16001, 0.0f);
  EXPECT_EQ(take(tavik_engine_push_audio(handle_, 0, 1, 16000, block.data(), 0)),
            error_reply("invalid_audio", "Invalid PCM pointer or sample count"));
  EXPECT_EQ(take(tavik_engine_push_audio(handle_, 0, 1, 16000, block.data(), 16001)),
            error_reply("invalid_audio", "Invalid PCM pointer or sample count"));
  // One byte past a float boundary, so the address cannot be aligned for a float.
  const auto* unaligned = reinterpret_cast<const float*>(reinterpret_cast<const char*>(block.data()) + 1);
  EXPECT_EQ(take(tavik_engine_push_audio(handle_, 0, 1, 16000, unaligned, 4)),
            error_reply("invalid_audio", "Invalid PCM pointer or sample count"));
  // The timeline stands at 16000 after start_running, so starting at 15999 overlaps it by a single
  // sample.
  EXPECT_EQ(push(1, 15999, 10), error_reply("audio_discontinuity", "Input does not continue the source timeline"));
  // Pointer and count are fine here; the infinite sample value is caught by a later check with its
  // own message.
  EXPECT_EQ(push(1, 16000, 10, std::numeric_limits<float>::infinity()),
            error_reply("invalid_audio", "Expected 1..16000 finite mono Float32 samples"));
  // The source is running, but in session 1; a push for session 7 is answered as if it were
  // stopped.
  EXPECT_EQ(push(7, 16000, 10), error_reply("not_running", "Source is stopped"));
  EXPECT_EQ(take(tavik_engine_push_audio(handle_, 3, 1, 16000, block.data(), 10)),
            error_reply("unknown_source", "Unknown audio source"));
  // Still accepted at 16000, which shows that none of the refused pushes moved the timeline. It
  // also shows that 16000 samples is an allowed count.
  EXPECT_EQ(push(1, 16000, 16000), update("[]", 2));

  std::vector<float> out(100);
  // The two pushes end at 32000. Reading exactly there is valid and gives zero samples, whereas
  // 32001 lies beyond what has arrived.
  EXPECT_EQ(take(tavik_engine_read_audio(handle_, 0, 32000, out.data(), out.size())),
            ok_reply(R"({"available_end":32000,"available_start":0,"count":0,"end":32000,"start":32000})"));
  EXPECT_EQ(take(tavik_engine_read_audio(handle_, 0, 32001, out.data(), out.size())),
            error_reply("audio_unavailable", "Requested audio has not arrived or left bounded history"));
  // Adding the 100 requested samples to this start would pass the largest 64-bit value.
  EXPECT_EQ(take(tavik_engine_read_audio(handle_, 0, UINT64_MAX - 10, out.data(), out.size())),
            error_reply("invalid_range", "Audio index overflow"));
}

TEST_F(Road, WaitersWakeOnAnotherThreadsPublication) {
  start_running();
  auto waiting_changes = std::async(std::launch::async, [&] {
    // Version 2 is where start_running leaves the engine, so both calls have nothing newer to
    // return and must block.
    return changes(handle_, R"({"after":2,"history_limit":10,"known_keys":[]})", 30000);
  });
  auto waiting_snapshot = std::async(std::launch::async, [&] { return take(tavik_engine_wait_snapshot(handle_, 2, 30000)); });
  // Without this the recognition could be published before the calls block, and they would return
  // without having been woken.
  await_waiters(2);
  // The key and range are given as arrays here: [0,1,1] is source, epoch and segment, the same
  // caption key that the first test writes as an object.
  run(R"({"type":"recognition","key":[0,1,1],"sequence":1,"range":[0,8000],"text":"hello","is_final":false})");

  const std::string changed = waiting_changes.get();
  EXPECT_NE(changed.find(R"("caption_changes":[)" + hello_caption("partial", 3) + "]"), std::string::npos) << changed;
  EXPECT_NE(changed.find(R"("history_members":[{"epoch":1,"segment":1,"source":0}])"), std::string::npos);
  const std::string snapshot_reply = waiting_snapshot.get();
  EXPECT_NE(snapshot_reply.find(R"("version":3)"), std::string::npos) << snapshot_reply;
}

TEST_F(Road, WaitersWakeWhenTheEngineIsDestroyed) {
  auto waiting_changes = std::async(std::launch::async, [&] {
    return changes(handle_, R"({"after":0,"history_limit":10,"known_keys":[]})", 30000);
  });
  auto waiting_snapshot = std::async(std::launch::async, [&] { return take(tavik_engine_wait_snapshot(handle_, 0, 30000)); });
  await_waiters(2);
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(take(tavik_engine_destroy(handle_)), ok_reply("null"));
  // Keeps TearDown from destroying the handle a second time.
  handle_ = 0;
  EXPECT_EQ(waiting_changes.get(), ok_reply("null"));
  EXPECT_EQ(waiting_snapshot.get(), ok_reply("null"));
  // A wait that runs out also answers null, so the replies alone do not prove a wake-up. Ending
  // well within the 30-second time-out does.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
}

TEST_F(Road, SpeakerCommandsReachTheCaptions) {
  start_running();
  run(R"({"type":"recognition","key":[0,1,1],"sequence":1,"range":[0,8000],"text":"hello","is_final":false})");
  // The evidence covers 4000 to 12000 but the caption ends at 8000. The expected coverage is
  // therefore cut to 4000 to 8000, while the speaker span keeps its full range.
  EXPECT_EQ(run(R"({"type":"speaker_evidence","source":0,"session":1,"revision":1,"range":{"start":4000,"end":12000},)"
                R"("spans":[{"speaker":"A","range":{"start":4000,"end":12000}}],)"
                R"("frames":[{"range":{"start":4000,"end":6000},"probabilities":[0.5,0.25,0.125,0.125]}]})"),
            update("[]", 4));
  const std::string shown = snapshot();
  EXPECT_NE(shown.find(R"("speaker_coverage":[{"end":8000,"start":4000}],"speaker_disabled":false,)"
                       R"("speaker_frames":[{"probabilities":[0.5,0.25,0.125,0.125],"range":{"end":6000,"start":4000}}],)"
                       R"("speaker_revision":1,"speakers":[{"range":{"end":12000,"start":4000},"speaker":"A"}])"),
            std::string::npos)
      << shown;

  // With no spans there is nothing to derive a range from. The refusal leaves the version at 4, as
  // the next reply shows with 5.
  EXPECT_EQ(run(R"({"type":"speakers","source":0,"session":1,"revision":2,"spans":[]})"),
            error_reply("invalid_speakers", "Empty speaker updates require an explicit replacement range"));
  EXPECT_EQ(run(R"({"type":"auxiliary_disabled","source":0,"session":1})"), update("[]", 5));
  EXPECT_NE(snapshot().find(R"("speaker_disabled":true)"), std::string::npos);
  // This empty update does name its range and is well formed, but speakers are now disabled for
  // the session: it is answered as ignored and the version stays at 5.
  EXPECT_EQ(run(R"({"type":"speakers","source":0,"session":1,"revision":3,"range":[0,100],"spans":[]})"),
            update("[]", 5, "[]", true));
}

TEST_F(Road, LanguageCommandsNeedTheirSource) {
  // No source has been started in this test, so a readable command fails on the source lookup.
  for (const char* json : {R"({"type":"replay_timeout","source":0,"epoch":1})"}) {
    EXPECT_EQ(run(json), error_reply("unknown_source", "Unknown audio source")) << json;
  }
}

}  // namespace
}  // namespace tavik_ffi_test
