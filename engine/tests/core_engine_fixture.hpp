/*
 * Drives one engine through JSON command texts, so that tests read as short scripts. run() parses
 * and applies a command, and reply(), send(), start_running() and recognize() build on it; push()
 * hands samples to the engine directly. A source has to be started before feed() can look up its
 * session and audio end. The remaining accessors read the engine's own state.
 */
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/config.hpp"
#include "engine/engine.hpp"
#include "engine/snapshot_publisher.hpp"
#include "engine/update.hpp"
#include "engine_commands/command.hpp"

namespace tavik_core::testing {

// The reply as text: the update's JSON, or "code: message" for an error.
inline std::string reply_text(const Result<EngineUpdate>& reply) {
  if (!reply) return std::string(reply.error().code) + ": " + std::string(reply.error().message);
  auto json = update_to_json(*reply);
  // The marker keeps a failed write from looking like a real reply.
  return json ? *json : "<unwritable>";
}

inline std::string error_text(const EngineError& error) {
  return std::string(error.code) + ": " + std::string(error.message);
}

// One engine driven by command texts.
class EngineFixture {
 public:
  explicit EngineFixture(std::string_view config = "{}") : engine_(make(config)) {}

  Engine& engine() { return engine_; }

  Result<EngineUpdate> run(std::string_view json) {
    auto command = read_command(json);
    // EXPECT rather than ASSERT, because ASSERT returns without a value and so cannot be used in a
    // function that returns a result.
    EXPECT_TRUE(command.ok()) << json;
    if (!command) return command.error();
    return engine_.apply(*command);
  }
  std::string reply(std::string_view json) { return reply_text(run(json)); }
  // Runs a command that must succeed.
  void send(std::string_view json) {
    auto reply = run(json);
    EXPECT_TRUE(reply.ok()) << json << " -> " << reply_text(reply);
  }

  Result<EngineUpdate> push(std::uint32_t source, std::uint64_t session, std::uint64_t start, std::size_t count,
                            float value = 0.0f) {
    std::vector<float> samples(count, value);
    return engine_.push_audio(source, session, start, samples);
  }
  // Pushes `count` samples in blocks at the source's audio end.
  void feed(std::uint32_t source, std::uint64_t count) {
    // Held by reference, so audio.end() moves on with each push and the next block starts where
    // the last one stopped.
    const auto& audio = engine_.sources().at(source).audio;
    const std::uint64_t session = engine_.sources().at(source).session;
    while (count > 0) {
      // Blocks above 16000 samples are refused by the audio history, so 40000 samples go in as
      // 16000, 16000 and 8000.
      const std::size_t block = static_cast<std::size_t>(std::min<std::uint64_t>(count, 16000));
      ASSERT_TRUE(push(source, session, audio.end(), block).ok());
      count -= block;
    }
  }

  // Starts a source with the given epoch expectations and makes it run.
  void start_running(std::uint32_t source = 0, std::string_view extra = "") {
    // `extra` is pasted in before the closing brace, so it must bring its own leading comma, as in
    // ,"candidates":["en","fr"]. A failed ASSERT below leaves only this helper, not the calling
    // test.
    const std::string start = R"({"type":"start","source":)" + std::to_string(source) +
                              R"(,"locale":"en-US","backend":"soniox")" + std::string(extra) + "}";
    auto started = run(start);
    ASSERT_TRUE(started.ok()) << reply_text(started);
    // The ready command must name the epoch that the start produced, so it is read back rather
    // than assumed.
    const std::uint64_t epoch = engine_.sources().at(source).epoch;
    auto ready = run(R"({"type":"ready","source":)" + std::to_string(source) + R"(,"epoch":)" +
                     std::to_string(epoch) + "}");
    ASSERT_TRUE(ready.ok()) << reply_text(ready);
  }

  // A recognition result for source 0, epoch `epoch`.
  Result<EngineUpdate> recognize(std::uint64_t segment, std::uint64_t sequence, std::uint64_t start,
                                 std::uint64_t end, std::string_view text, bool is_final,
                                 std::uint64_t epoch = 1) {
    // `text` is pasted between the quotes unescaped, so a quote or backslash in it is read as JSON
    // syntax.
    return run(R"({"type":"recognition","key":[0,)" + std::to_string(epoch) + "," + std::to_string(segment) +
               R"(],"sequence":)" + std::to_string(sequence) + R"(,"range":[)" + std::to_string(start) + "," +
               std::to_string(end) + R"(],"text":")" + std::string(text) + R"(","is_final":)" +
               (is_final ? "true" : "false") + "}");
  }

  // The reference points into the engine's captions; do not hold it across a command that may
  // remove the caption.
  const Segment& caption(std::uint32_t source, std::uint64_t epoch, std::uint64_t segment) {
    return engine_.captions().at(Key{source, epoch, segment});
  }
  bool has_caption(std::uint32_t source, std::uint64_t epoch, std::uint64_t segment) {
    return engine_.captions().contains(Key{source, epoch, segment});
  }
  std::uint64_t published_version() { return engine_.publisher()->current().version; }

 private:
  static Engine make(std::string_view config) {
    auto parsed = parse_config(config);
    EXPECT_TRUE(parsed.ok()) << config;
    // A config that fails to parse has already been reported, and the default one lets
    // construction finish.
    auto engine = Engine::create(parsed.ok() ? *parsed : Config{});
    return std::move(engine).value();
  }

  Engine engine_;
};

}  // namespace tavik_core::testing
