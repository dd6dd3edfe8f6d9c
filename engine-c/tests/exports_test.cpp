/*
 * Checks the exported functions one group at a time: creation, input limits, handles, audio
 * buffers, waits, snapshot cursors, failures midway and reply text. Most tests make a call and
 * compare the whole reply, which also pins the order of checks, since an input with two faults
 * shows which is reported first. Some reach behind the C interface, to the publisher to see when a
 * thread is blocked, and to the fault hook to throw or destroy an engine inside a call. Engines
 * and the hook are shared by the whole process, so tests must release and reset them.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "engine/snapshot_publisher.hpp"
#include "lib/inputs.hpp"
#include "lib/registry.hpp"
#include "lib/reply.hpp"
#include "reply_helpers.hpp"
#include "tavik_ffi.h"

namespace tavik_ffi_test {
namespace {

// Destroys the engines a test created.
class Engines {
 public:
  // Live engines are limited to 16 per process, so leftovers would make later creations fail. A
  // handle the test has already destroyed only yields an error reply, which is freed like the
  // others.
  ~Engines() {
    for (auto handle : handles_) tavik_string_free(tavik_engine_destroy(handle));
  }
  std::uint64_t create(std::string_view config = "{}") {
    const auto handle = create_handle(config);
    // Zero stands for a refused creation and leaves nothing to destroy.
    if (handle != 0) handles_.push_back(handle);
    return handle;
  }

 private:
  std::vector<std::uint64_t> handles_;
};

TEST(CreateTest, DefaultEngineAnswersTheEmptySnapshot) {
  Engines engines;
  // An empty array is accepted like an empty object, and whitespace around the JSON is allowed.
  for (const char* config : {"{}", "[]", " \n{}\t"}) {
    const auto handle = engines.create(config);
    ASSERT_NE(handle, 0u) << config;
    EXPECT_EQ(take(tavik_engine_snapshot(handle)), ok_reply(kEmptySnapshot)) << config;
  }
}

TEST(CreateTest, TargetIsNormalisedOrLeftOut) {
  Engines engines;
  // Normalising zh_cn gives the default target zh-CN, so the snapshot equals that of an
  // unconfigured engine.
  const auto normalised = engines.create(R"({"target":"zh_cn"})");
  ASSERT_NE(normalised, 0u);
  EXPECT_EQ(take(tavik_engine_snapshot(normalised)), ok_reply(kEmptySnapshot));
  // An explicit null differs from leaving the key out: it turns the target off instead of choosing
  // the default.
  const auto untranslated = engines.create(R"({"target":null})");
  ASSERT_NE(untranslated, 0u);
  EXPECT_EQ(take(tavik_engine_snapshot(untranslated)),
            ok_reply(R"({"caption_members":[],"captions":[],"sources":[],"target":null,"version":0})"));
}

TEST(CreateTest, RefusedConfigurationsAnswerTheirErrors) {
  using namespace std::string_view_literals;
  // Readable configurations with bad values get specific errors, while wrong types, unknown keys
  // and trailing text share one. The third case would also fail on history_seconds alone, so its
  // LID error shows which check comes first.
  const struct {
    // A view rather than a C string, because one case contains a zero byte that would otherwise
    // cut it short.
    std::string_view config;
    const char* code;
    const char* message;
  } cases[] = {
      {R"({"history_seconds":10})", "invalid_config", "Invalid buffer, retention, or queue bounds"},
      {R"({"max_segments":16,"visible_segments":17})", "invalid_config", "Invalid buffer, retention, or queue bounds"},
      {R"({"lid":{"confirmations":5},"history_seconds":10})", "invalid_lid_policy", "Invalid LID thresholds or timing"},
      {R"({"target":"auto"})", "invalid_locale", "Expected an explicit language tag, not auto"},
      {R"({"history_seconds":"15"})", "invalid_config", "Invalid engine configuration JSON"},
      {R"({"source":1})", "invalid_config", "Invalid engine configuration JSON"},
      {R"({}{})", "invalid_config", "Invalid engine configuration JSON"},
      {R"({} x)", "invalid_config", "Invalid engine configuration JSON"},
      {"{\"target\":\"a\0\"}"sv, "invalid_config", "Invalid engine configuration JSON"},
      {"null", "invalid_config", "Invalid engine configuration JSON"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(create(c.config), error_reply(c.code, c.message)) << c.config;
  }
}

TEST(CreateTest, RefusedConfigurationSpendsNoHandleNumber) {
  Engines engines;
  const auto first = engines.create();
  ASSERT_NE(first, 0u);
  EXPECT_EQ(create(R"({"history_seconds":10})"),
            error_reply("invalid_config", "Invalid buffer, retention, or queue bounds"));
  const auto second = engines.create();
  // Compared with the first handle, not a fixed number, since earlier tests in the process have
  // used some up. A creation refused for the engine limit does use one.
  EXPECT_EQ(second, first + 1);
}

TEST(InputTest, JsonInputsOutsideOneByteToOneMebibyteAreRefused) {
  Engines engines;
  const auto handle = engines.create();
  const std::string oversized(tavik_ffi::max_json_input_bytes + 1, ' ');
  const std::string invalid_input = error_reply("invalid_input", "Expected 1 byte to 1 MiB of UTF-8 JSON");
  // Read together with the lengths: a null pointer with length 2, a valid pointer with length 0,
  // and a buffer one byte over the maximum.
  const std::uint8_t* pointers[] = {nullptr, bytes("{}"), bytes(oversized)};
  const std::size_t lengths[] = {2, 0, oversized.size()};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(take(tavik_engine_create(pointers[i], lengths[i])), invalid_input) << i;
    // The handle is live, so only the input itself can be the cause of the refusal.
    EXPECT_EQ(take(tavik_engine_command(handle, pointers[i], lengths[i])), invalid_input) << i;
    EXPECT_EQ(take(tavik_engine_snapshot_changes(handle, pointers[i], lengths[i], 0)), invalid_input) << i;
  }
}

TEST(InputTest, ExactlyOneMebibyteIsRead) {
  Engines engines;
  std::string config = "{}";
  // Padding with spaces keeps the JSON valid, so the length alone is tested, at the largest
  // accepted value.
  config.resize(tavik_ffi::max_json_input_bytes, ' ');
  EXPECT_NE(engines.create(config), 0u);
}

TEST(InputTest, InputIsReadUpToItsLengthOnly) {
  const std::string text = "{}garbage";
  // The view ends after the braces. Reading on into the rest would make the creation fail, as
  // trailing text does.
  const auto handle = create_handle(std::string_view(text.data(), 2));
  ASSERT_NE(handle, 0u);
  tavik_string_free(tavik_engine_destroy(handle));
}

TEST(HandleTest, UnknownHandlesAnswerInvalidHandle) {
  const std::string lookup = error_reply("invalid_handle", "Unknown or released engine handle");
  const std::string cursor = R"({"after":0,"history_limit":0,"known_keys":[]})";
  float buffer[4] = {};
  // Zero and the largest value are numbers that no engine here has.
  for (std::uint64_t handle : {std::uint64_t{0}, std::numeric_limits<std::uint64_t>::max()}) {
    // Destroying has its own wording; the other calls share the lookup message.
    EXPECT_EQ(take(tavik_engine_destroy(handle)), error_reply("invalid_handle", "Unknown engine handle"));
    EXPECT_EQ(take(tavik_engine_snapshot(handle)), lookup);
    EXPECT_EQ(take(tavik_engine_source_status(handle, 0)), lookup);
    EXPECT_EQ(take(tavik_engine_wait_snapshot(handle, 0, 0)), lookup);
    EXPECT_EQ(take(tavik_engine_push_audio(handle, 0, 1, 0, buffer, 4)), lookup);
    EXPECT_EQ(take(tavik_engine_read_audio(handle, 0, 0, buffer, 4)), lookup);
    // Both time-outs are tried because a call that may wait and one that answers at once take
    // different checks, yet both must report the handle.
    EXPECT_EQ(changes(handle, cursor, 0), lookup);
    EXPECT_EQ(changes(handle, cursor, 10), lookup);
  }
}

TEST(HandleTest, DestroyTwiceAnswersUnknownHandleTheSecondTime) {
  const auto handle = create_handle();
  ASSERT_NE(handle, 0u);
  EXPECT_EQ(take(tavik_engine_destroy(handle)), ok_reply("null"));
  EXPECT_EQ(take(tavik_engine_destroy(handle)), error_reply("invalid_handle", "Unknown engine handle"));
  EXPECT_EQ(take(tavik_engine_snapshot(handle)), error_reply("invalid_handle", "Unknown or released engine handle"));
}

TEST(HandleTest, CommandIsReadBeforeTheHandleIsLookedUp) {
  const std::string unreadable = error_reply("invalid_command", "Invalid engine command JSON");
  const std::string unknown = error_reply("invalid_handle", "Unknown or released engine handle");
  // Handle 0 is unknown, so the error shows which check ran first: unreadable JSON hides the bad
  // handle.
  EXPECT_EQ(command(0, R"({"type":"no_such_command"})"), unreadable);
  EXPECT_EQ(command(0, R"({"type":"next_translation"} {})"), unreadable);
  EXPECT_EQ(command(0, R"({"type":"next_translation"}x)"), unreadable);
  // A trailing newline is still readable JSON, so this one gets as far as the handle lookup.
  EXPECT_EQ(command(0, "{\"type\":\"next_translation\"}\n"), unknown);
}

TEST(AudioTest, BufferChecksComeBeforeTheHandle) {
  // Static storage keeps some 64 KB off the stack. The alignment makes the pointer one byte
  // further on certain to be misaligned.
  alignas(4) static float samples[16'001] = {};
  auto* unaligned = reinterpret_cast<float*>(reinterpret_cast<char*>(samples) + 1);
  const std::string push_error = error_reply("invalid_audio", "Invalid PCM pointer or sample count");
  const std::string read_error = error_reply("invalid_audio", "Invalid output PCM buffer");
  const struct {
    float* pointer;
    std::size_t count;
  } refused[] = {{nullptr, 1}, {unaligned, 1}, {samples, 0}, {samples, 16'001}};
  // Each call also uses the unknown handle 0, so the buffer errors prove that the buffer is
  // checked first.
  for (const auto& c : refused) {
    EXPECT_EQ(take(tavik_engine_push_audio(0, 0, 1, 0, c.pointer, c.count)), push_error) << c.count;
    EXPECT_EQ(take(tavik_engine_read_audio(0, 0, 0, c.pointer, c.count)), read_error) << c.count;
  }
  const std::string unknown = error_reply("invalid_handle", "Unknown or released engine handle");
  // 16000 samples in an aligned buffer pass those checks, which leaves the handle as the only
  // fault.
  EXPECT_EQ(take(tavik_engine_push_audio(0, 0, 1, 0, samples, 16'000)), unknown);
  EXPECT_EQ(take(tavik_engine_read_audio(0, 0, 0, samples, 16'000)), unknown);
}

TEST(AudioTest, EngineErrorsPassThroughUnchanged) {
  Engines engines;
  const auto handle = engines.create();
  float samples[8] = {};
  const std::string unknown_source = error_reply("unknown_source", "Unknown audio source");
  // Source 7 was never started on this engine, so the call passes the checks on buffer and handle
  // and fails inside the engine.
  EXPECT_EQ(take(tavik_engine_push_audio(handle, 7, 1, 0, samples, 8)), unknown_source);
  EXPECT_EQ(take(tavik_engine_read_audio(handle, 7, 0, samples, 8)), unknown_source);
  EXPECT_EQ(take(tavik_engine_source_status(handle, 7)), unknown_source);
}

TEST(WaitTest, ZeroTimeoutAnswersNullAtOnce) {
  Engines engines;
  const auto handle = engines.create();
  // The new engine stays at version 0, so no snapshot newer than the cursor appears and the wait
  // has nothing to return.
  EXPECT_EQ(take(tavik_engine_wait_snapshot(handle, 0, 0)), ok_reply("null"));
  EXPECT_EQ(take(tavik_engine_wait_snapshot(handle, 0, 1)), ok_reply("null"));
  // A cursor ahead of the engine simply waits out its time-out.
  EXPECT_EQ(take(tavik_engine_wait_snapshot(handle, 5, 1)), ok_reply("null"));
}

TEST(WaitTest, TimeoutsAreCappedAtThirtySeconds) {
  using namespace std::chrono;
  EXPECT_EQ(tavik_ffi::capped_timeout(0), nanoseconds(0));
  EXPECT_EQ(tavik_ffi::capped_timeout(1'234), milliseconds(1'234));
  EXPECT_EQ(tavik_ffi::capped_timeout(30'000), seconds(30));
  // Longer waits are shortened to 30 seconds, not refused; the largest 32-bit value shows that the
  // conversion does not wrap.
  EXPECT_EQ(tavik_ffi::capped_timeout(60'000), seconds(30));
  EXPECT_EQ(tavik_ffi::capped_timeout(std::numeric_limits<std::uint32_t>::max()), seconds(30));
}

// The publisher of a live engine, without keeping the engine itself alive.
std::shared_ptr<tavik_core::SnapshotPublisher> publisher_of(std::uint64_t handle) {
  // Slot and lock are locals and are gone on return; only the publisher is kept. Null means an
  // unknown handle or an engine that could not be locked.
  auto slot = tavik_ffi::engine_for_handle(handle);
  if (!slot) return nullptr;
  auto lock = tavik_ffi::lock_engine(**slot);
  return lock ? lock->engine().publisher() : nullptr;
}

TEST(WaitTest, DestroyDuringTheWaitAnswersNull) {
  for (const bool changes_call : {false, true}) {
    const auto handle = create_handle();
    ASSERT_NE(handle, 0u);
    const auto publisher = publisher_of(handle);
    // Checked before the thread starts: leaving the test with a joinable thread would end the
    // process.
    ASSERT_NE(publisher, nullptr);
    std::string reply;
    std::thread waiter([&] {
      reply = changes_call ? changes(handle, R"({"after":0,"history_limit":0,"known_keys":[]})", 30'000)
                           : take(tavik_engine_wait_snapshot(handle, 0, 30'000));
    });
    while (publisher->waiting() == 0) std::this_thread::yield();
    EXPECT_EQ(take(tavik_engine_destroy(handle)), ok_reply("null"));
    // The thread writes the reply without a lock, so it may be read only after the join.
    waiter.join();
    EXPECT_EQ(reply, ok_reply("null")) << changes_call;
    // The shared pointer taken before the wait keeps the publisher readable although its engine
    // has been destroyed.
    EXPECT_TRUE(publisher->closed());
  }
}

TEST(SnapshotChangesTest, CursorChecks) {
  Engines engines;
  const auto handle = engines.create();
  std::string keys;
  // Builds [0,0,0],[0,0,1] and so on up to [0,0,200]: 201 keys, one over the limit.
  for (int i = 0; i < 201; ++i) keys += (i ? ",[0,0," : "[0,0,") + std::to_string(i) + "]";
  const std::string unreadable = error_reply("invalid_snapshot_cursor", "Invalid snapshot cursor JSON");
  const std::string limited =
      error_reply("invalid_snapshot_cursor", "Retained snapshot requests are limited to 200 captions");
  const std::string ahead = error_reply("invalid_snapshot_cursor", "Snapshot cursor is newer than the engine");
  // A cursor ahead of the engine has two wordings. With a time-out it is refused before waiting,
  // and without one the other message comes back.
  const std::string engine_ahead =
      error_reply("invalid_snapshot_cursor", "Expected up to 200 history captions and a current snapshot cursor");
  const std::string empty_changes =
      ok_reply(std::string(R"({"caption_changes":[],"history_members":[],"snapshot":)") +
               std::string(kEmptySnapshot) + "}");
  // Handle 0 with a limit of 201 expects the limit error, so limits are checked before the handle.
  // The array form lists after, history limit and known keys, and may mix both ways of writing a
  // key. At an unchanged version, time-out 0 answers empty changes at once, whereas time-out 1
  // waits and answers null.
  const struct {
    std::uint64_t handle;
    std::string cursor;
    std::uint32_t timeout_ms;
    std::string expected;
  } cases[] = {
      {handle, R"({"after":null,"history_limit":0,"known_keys":[]})", 0, unreadable},
      {handle, R"({"after":0,"history_limit":0})", 0, unreadable},
      {handle, R"({"after":0,"history_limit":0,"known_keys":[],"extra":1})", 0, unreadable},
      {handle, R"({"after":0,"history_limit":201,"known_keys":[]})", 0, limited},
      {0, R"({"after":0,"history_limit":201,"known_keys":[]})", 10, limited},
      {handle, R"({"after":0,"history_limit":0,"known_keys":[)" + keys + "]}", 0, limited},
      {handle, R"({"after":1,"history_limit":0,"known_keys":[]})", 10, ahead},
      {handle, R"({"after":1,"history_limit":0,"known_keys":[]})", 0, engine_ahead},
      {handle, R"({"after":0,"history_limit":200,"known_keys":[]})", 0, empty_changes},
      {handle, R"([0,200,[[0,0,1],{"source":0,"epoch":0,"segment":2}]])", 0, empty_changes},
      {handle, R"({"after":0,"history_limit":0,"known_keys":[]})", 1, ok_reply("null")},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(changes(c.handle, c.cursor, c.timeout_ms), c.expected) << c.cursor << " timeout " << c.timeout_ms;
  }
}

// Provokes a failure midway in the named operation, once.
std::string_view fail_in;
void fail_once(std::string_view operation) {
  if (operation == fail_in) {
    // Cleared before the throw, so later calls meet the engine's own failed state and not a second
    // exception from here.
    fail_in = {};
    throw std::logic_error("inconsistent engine state");
  }
}

struct FaultTest : ::testing::Test {
  void SetUp() override { tavik_ffi::set_fault_hook(&fail_once); }
  void TearDown() override {
    // The hook is shared by the whole process and would otherwise stay active in the tests that
    // follow.
    tavik_ffi::set_fault_hook(nullptr);
    fail_in = {};
  }
};

TEST_F(FaultTest, PanicPoisonsOnlyThatEngine) {
  Engines engines;
  const auto broken = engines.create();
  const auto healthy = engines.create();
  fail_in = "snapshot";
  // The hook throws while the call holds the engine's lock. Unwinding marks the engine failed, and
  // the exception is turned into this reply.
  EXPECT_EQ(take(tavik_engine_snapshot(broken)),
            error_reply("panic", "Engine operation panicked; discard this engine"));

  const std::string state = error_reply("poisoned", "Engine state is unavailable");
  float samples[4] = {};
  // Commands word the poisoned state differently from the other calls.
  EXPECT_EQ(command(broken, R"({"type":"next_translation"})"),
            error_reply("poisoned", "Discard this engine after its failed operation"));
  EXPECT_EQ(take(tavik_engine_snapshot(broken)), state);
  EXPECT_EQ(take(tavik_engine_source_status(broken, 0)), state);
  EXPECT_EQ(take(tavik_engine_wait_snapshot(broken, 0, 0)), state);
  EXPECT_EQ(take(tavik_engine_push_audio(broken, 0, 1, 0, samples, 4)), state);
  EXPECT_EQ(take(tavik_engine_read_audio(broken, 0, 0, samples, 4)), state);
  EXPECT_EQ(changes(broken, R"({"after":0,"history_limit":0,"known_keys":[]})", 0), state);
  EXPECT_EQ(changes(broken, R"({"after":0,"history_limit":0,"known_keys":[]})", 10), state);

  // The failure belongs to one engine; its neighbour still answers normally.
  EXPECT_EQ(take(tavik_engine_snapshot(healthy)), ok_reply(kEmptySnapshot));
  // A poisoned engine can still be destroyed, after which its handle is simply unknown.
  EXPECT_EQ(take(tavik_engine_destroy(broken)), ok_reply("null"));
  EXPECT_EQ(take(tavik_engine_snapshot(broken)), error_reply("invalid_handle", "Unknown or released engine handle"));
}

// Destroys the handle from inside a running call: destroy never takes the engine's lock.
std::uint64_t destroy_handle = 0;
void destroy_during(std::string_view operation) {
  if (operation == "snapshot" && destroy_handle != 0) {
    // The number is set to zero before the call, so the handle is destroyed once even if the hook
    // runs again.
    tavik_string_free(tavik_engine_destroy(std::exchange(destroy_handle, 0)));
  }
}

TEST(DestroyTest, CallInProgressFinishesAndTheEngineEndsAfterIt) {
  const auto handle = create_handle();
  ASSERT_NE(handle, 0u);
  // Fetched beforehand, since the handle can no longer be looked up once it has been destroyed.
  const auto publisher = publisher_of(handle);
  destroy_handle = handle;
  tavik_ffi::set_fault_hook(&destroy_during);
  // The handle disappears while this call is running, yet the call keeps the engine alive and
  // answers its snapshot in full.
  EXPECT_EQ(take(tavik_engine_snapshot(handle)), ok_reply(kEmptySnapshot));
  // This test has no fixture to reset the hook, so it does so itself.
  tavik_ffi::set_fault_hook(nullptr);
  EXPECT_TRUE(publisher->closed());
  EXPECT_EQ(take(tavik_engine_snapshot(handle)), error_reply("invalid_handle", "Unknown or released engine handle"));
}

TEST(ReplyTest, RepliesAreCompactAndFreeingNullIsHarmless) {
  EXPECT_EQ(tavik_abi_version(), 1u);
  tavik_string_free(nullptr);
  const std::string reply = take(tavik_engine_destroy(0));
  // Searching backwards from position 0 can match only at the start, which makes this a prefix
  // test.
  EXPECT_EQ(reply.rfind(R"({"error":)", 0), 0u);
  EXPECT_EQ(reply.find(": "), std::string::npos);
  EXPECT_EQ(reply.find(", "), std::string::npos);
}

TEST(ReplyTest, ReplyTextEscapesControlCharacters) {
  // The explicit length of 4 keeps the zero byte and what follows it: a, zero, b, newline.
  char* reply = tavik_ffi::make_reply(tavik_ffi::Outcome(tavik_core::EngineError{"x", std::string_view("a\0b\n", 4)}));
  const std::string text = reply;
  tavik_ffi::free_reply(reply);
  EXPECT_EQ(text, R"({"error":{"code":"x","message":"a\u0000b\n"},"ok":false})");
}

}  // namespace
}  // namespace tavik_ffi_test
