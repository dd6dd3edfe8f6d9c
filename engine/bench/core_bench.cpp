/*
 * Times three engine operations: pushing an audio block, revising an open caption and collecting
 * the changes since a snapshot cursor. The setup drives an engine through JSON commands until
 * source 0 is running with audio and committed captions. The timed loops then call the engine with
 * values prepared beforehand, so reading JSON stays out of the figures. A refused command or audio
 * block during setup aborts the program.
 */
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "engine/config.hpp"
#include "engine/engine.hpp"
#include "engine_commands/command.hpp"

namespace tavik_core {
namespace {

Engine make_engine(std::string_view config = "{}") { return std::move(Engine::create(*parse_config(config))).value(); }

void run_command(Engine& engine, const std::string& json) {
  auto command = read_command(json);
  auto reply = engine.apply(*command);
  if (!reply) std::abort();
}

// Writes the key and the range in their array forms, with source 0 and epoch 1 fixed in the key.
// Segment 3 with range 800 to 1200 gives "key":[0,1,3] and "range":[800,1200]. The text goes in
// unescaped, so it must hold no quotes, backslashes or control characters.
std::string recognition(std::uint64_t segment, std::uint64_t sequence, std::uint64_t start, std::uint64_t end,
                        const std::string& text, bool is_final) {
  return R"({"type":"recognition","key":[0,1,)" + std::to_string(segment) + R"(],"sequence":)" +
         std::to_string(sequence) + R"(,"range":[)" + std::to_string(start) + "," + std::to_string(end) +
         R"(],"text":")" + text + R"(","is_final":)" + (is_final ? "true" : "false") + "}";
}

// A running source 0 with `seconds` of audio and `captions` committed captions of 400 samples each.
Engine running_engine(std::uint64_t seconds, std::uint64_t captions, std::string_view config = "{}") {
  Engine engine = make_engine(config);
  run_command(engine, R"({"type":"start","source":0,"locale":"en","backend":"soniox"})");
  run_command(engine, R"({"type":"ready","source":0,"epoch":1})");
  std::vector<float> block(16000, 0.1f);
  // Audio goes in before the captions, so their ranges cover samples already pushed: 512 captions
  // end at 204,800, within the 240,000 samples of 15 seconds.
  for (std::uint64_t s = 0; s < seconds; ++s) {
    if (!engine.push_audio(0, 1, s * 16000, block)) std::abort();
  }
  for (std::uint64_t i = 0; i < captions; ++i) {
    run_command(engine, recognition(i + 1, i + 1, i * 400, i * 400 + 400, "caption number " + std::to_string(i), true));
  }
  return engine;
}

void BM_PushBlock(benchmark::State& state) {
  Engine engine = running_engine(15, static_cast<std::uint64_t>(state.range(0)));
  std::vector<float> block(1600, 0.25f);
  // The first position after the setup audio, 240,000. It advances by 1600 per iteration because
  // each block has to continue the timeline.
  std::uint64_t start = 15 * 16000;
  for (auto _ : state) {
    auto reply = engine.push_audio(0, 1, start, block);
    benchmark::DoNotOptimize(reply);
    start += block.size();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PushBlock)->Arg(0)->Arg(128);

void BM_RecognitionRevision(benchmark::State& state) {
  const auto history = static_cast<std::uint64_t>(state.range(0));
  Engine engine = running_engine(15, history);
  // The open caption begins where the history ends: with 511 captions it spans 204,400 to 212,400,
  // still inside the pushed audio.
  const std::uint64_t start = history * 400;
  std::uint64_t sequence = history + 1;
  const std::string base = "the quick brown fox jumps over the lazy dog";
  std::vector<Command> revisions;
  // Parsed ahead of the timing. The texts end in 0 to 63, so successive revisions differ; their
  // sequence of 0 is replaced before each apply.
  for (int i = 0; i < 64; ++i) {
    revisions.push_back(*read_command(
        recognition(history + 1, 0, start, start + 8000, base + " " + std::to_string(i), false)));
  }
  std::size_t next = 0;
  for (auto _ : state) {
    Command& command = revisions[next++ % revisions.size()];
    std::get<Command::Recognition>(command.value).sequence = sequence++;
    auto reply = engine.apply(command);
    benchmark::DoNotOptimize(reply);
  }
  state.counters["versions"] = static_cast<double>(engine.version());
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RecognitionRevision)->Arg(0)->Arg(256)->Arg(511);

void BM_SnapshotChanges512(benchmark::State& state) {
  Engine engine = running_engine(15, 512, R"({"max_segments":512})");
  const auto& captions = engine.captions();
  std::vector<Key> known;
  // Collects at most 200 keys, newest first.
  for (auto it = captions.rbegin(); it != captions.rend() && known.size() < 200; ++it) known.push_back(it->first);
  // Sits one version behind the engine; the check keeps a version of 0 from wrapping around to a
  // huge unsigned value.
  const SnapshotCursor cursor{engine.version() > 0 ? engine.version() - 1 : 0, 200, known};
  for (auto _ : state) {
    auto changes = engine.snapshot_changes(cursor);
    benchmark::DoNotOptimize(changes);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SnapshotChanges512);

}  // namespace
}  // namespace tavik_core
