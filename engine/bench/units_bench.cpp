/*
 * Times translation-unit work over 512 captions: planning with nothing changed, planning after an
 * edit to the tail, segmentation alone, and a whole recognition result through the engine. The
 * first three work on a History directly, without an Engine. The last builds its own history with
 * engine commands, completing the translation jobs as they appear, so that the timed loop revises
 * one open caption after a translated past.
 */
#include <benchmark/benchmark.h>

#include <map>
#include <set>
#include <string>

#include "engine/engine.hpp"
#include "translation_units/translation_state.hpp"
#include "units_history.hpp"

namespace tavik_core {
namespace {

// Re-planning a translated history in which nothing changed.
void BM_PlanUnits512Unchanged(benchmark::State& bench) {
  History history(512);
  // Without this the first timed pass would also meet captions that have never been planned.
  history.translate_all();
  for (auto _ : bench) benchmark::DoNotOptimize(history.plan());
  bench.counters["units"] = static_cast<double>(history.state.units.size());
}
BENCHMARK(BM_PlanUnits512Unchanged)->Unit(benchmark::kMillisecond);

// Re-planning after the open tail caption grew by a word.
void BM_PlanUnits512GrowingTail(benchmark::State& bench) {
  History history(512);
  history.translate_all();
  // The highest key is the last caption, the one that History leaves partial.
  Segment& tail = history.captions.rbegin()->second;
  const std::string base = tail.text;
  std::size_t step = 0;
  for (auto _ : bench) {
    // Even steps add the word and odd steps take it away again, so each pass sees a changed text
    // while the caption stays the same size.
    tail.text = base + (step % 2 == 0 ? " again" : "");
    ++tail.text_revision;
    // Needed in every iteration, since plan() empties the changed set when it finishes.
    history.changed.insert(tail.key);
    ++step;
    benchmark::DoNotOptimize(history.plan());
  }
}
BENCHMARK(BM_PlanUnits512GrowingTail)->Unit(benchmark::kMillisecond);

// Cutting the whole history into unit candidates (segmentation only).
void BM_SplitRun512(benchmark::State& bench) {
  History history(512);
  std::vector<const Segment*> run;
  // The run points at the captions inside the history, in key order, so the history must outlive
  // it and keep its entries.
  for (const auto& [key, caption] : history.captions) run.push_back(&caption);
  const BoundaryMap boundaries;
  const SplitContext context{history.withheld, boundaries, "zh-CN", 96};
  for (auto _ : bench) benchmark::DoNotOptimize(split_run(run, RunSource{}, context));
}
BENCHMARK(BM_SplitRun512)->Unit(benchmark::kMillisecond);

// One recognition result on the open tail of a translated 512-caption history, through the
// engine: the update, the unit planning and the snapshot publication.
void BM_EngineRecognitionUnits512(benchmark::State& bench) {
  Config config;
  config.incremental_translation = true;
  auto created = Engine::create(config);
  if (!created) {
    bench.SkipWithError("engine");
    return;
  }
  Engine& engine = *created;
  (void)engine.apply(Command::Start{0, "en-US", "apple-speech", {}});
  // Epoch and session are read back from the engine rather than assumed; Ready needs the first and
  // push_audio the second.
  const std::uint64_t epoch = engine.sources().at(0).epoch;
  (void)engine.apply(Command::Ready{0, epoch});
  const std::uint64_t session = engine.sources().at(0).session;
  const std::vector<float> block(16000, 0.0f);
  // Pushes 257 blocks, ending at 4,112,000, which is 16,000 samples past the end of caption 512.
  for (std::uint64_t at = 0; at < 512 * 8000 + 16000; at += block.size()) {
    (void)engine.push_audio(0, session, at, block);
  }
  std::uint64_t sequence = 0;
  const auto recognize = [&](std::uint64_t segment, const std::string& text, bool is_final) {
    Command::Recognition r;
    r.key = Key{0, epoch, segment};
    // One counter serves setup and timing, so the first timed revision carries sequence 512, after
    // the 511 committed captions.
    r.sequence = ++sequence;
    r.range = AudioRange{(segment - 1) * 8000, segment * 8000};
    r.text = text;
    r.is_final = is_final;
    return engine.apply(r);
  };
  const auto translate_all = [&] {
    // Completes one job at a time and stops when the engine refuses the request or has no job to
    // hand out.
    while (true) {
      auto next = engine.apply(Command::NextTranslation{});
      if (!next || !next->translation) return;
      (void)engine.apply(Command::Translation{next->translation->id, 1, "译文。", true, std::nullopt, {}});
    }
  };
  // Stops at 511, because segment 512 is the open caption of the timed loop. Each caption is
  // translated before the next one arrives.
  for (std::uint64_t segment = 1; segment < 512; ++segment) {
    (void)recognize(segment, segment % 3 == 2 ? "and the meeting went on until late. Then we"
                                              : "We talked about the weather. It was sunny.", true);
    translate_all();
  }
  std::size_t step = 0;
  for (auto _ : bench) {
    auto update = recognize(512, step++ % 2 == 0 ? "And then" : "And then we", false);
    if (!update) bench.SkipWithError("recognition");
    benchmark::DoNotOptimize(update);
  }
  bench.counters["captions"] = static_cast<double>(engine.captions().size());
  bench.counters["units"] = static_cast<double>(engine.translation_state().units.size());
}
BENCHMARK(BM_EngineRecognitionUnits512)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tavik_core
