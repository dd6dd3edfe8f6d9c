// How the engine's costs grow with the caption history: each figure at 64, 512 and 4,096
// retained captions (max_segments 4,096).
#include <benchmark/benchmark.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "engine/engine.hpp"
#include "translation_units/translation_state.hpp"
#include "units_history.hpp"

namespace tavik_core {
namespace {

constexpr std::uint64_t kSamplesPerCaption = 400;
constexpr std::uint64_t kMaxSegments = 4096;

// A running source 0 with `captions` committed captions of two sentences each and audio for
// one more, open caption. With `units` the engine plans translation units into Chinese.
class GrownEngine {
 public:
  GrownEngine(std::uint64_t captions, bool units) : engine_(create(units)) {
    (void)engine_.apply(Command::Start{0, "en-US", "apple-speech", {}});
    epoch_ = engine_.sources().at(0).epoch;
    (void)engine_.apply(Command::Ready{0, epoch_});
    const std::uint64_t session = engine_.sources().at(0).session;
    const std::vector<float> block(16000, 0.0f);
    for (std::uint64_t at = 0; at < (captions + 1) * kSamplesPerCaption + block.size(); at += block.size()) {
      (void)engine_.push_audio(0, session, at, block);
    }
    for (std::uint64_t segment = 1; segment <= captions; ++segment) {
      (void)recognize(segment, segment % 3 == 2 ? "and the meeting went on until late. Then we"
                                                : "We talked about the weather. It was sunny.", true);
    }
    // The target comes last: one planning pass over the grown history.
    if (units) (void)engine_.apply(Command::Target{"zh-CN"});
    open_ = captions + 1;
    // At the cap the open caption evicts the oldest one, which must have no translation work left.
    if (units && captions >= kMaxSegments) translate_caption(Key{0, epoch_, 1});
  }

  // Hands out and completes unit jobs, oldest first, until the caption has no translation work.
  void translate_caption(const Key& key) {
    while (has_translation_work(engine_.translation_state(), key, true)) {
      const Result<EngineUpdate> next = engine_.apply(Command::NextTranslation{});
      if (!next || !next->translation) return;
      (void)engine_.apply(Command::Translation{next->translation->id, 1, "译文。", true, std::nullopt, {}});
    }
  }

  Result<EngineUpdate> recognize(std::uint64_t segment, const std::string& text, bool is_final) {
    Command::Recognition r;
    r.key = Key{0, epoch_, segment};
    r.sequence = ++sequence_;
    r.range = AudioRange{(segment - 1) * kSamplesPerCaption, segment * kSamplesPerCaption};
    r.text = text;
    r.is_final = is_final;
    return engine_.apply(r);
  }
  // A new text for the open caption after the history.
  Result<EngineUpdate> revise(std::size_t step) {
    return recognize(open_, step % 2 == 0 ? "And then" : "And then we", false);
  }

  Engine& engine() { return engine_; }

 private:
  static Engine create(bool units) {
    Config config;
    config.max_segments = kMaxSegments;
    config.incremental_translation = units;
    if (!units) config.target = "zh-CN";
    return std::move(*Engine::create(config));
  }

  Engine engine_;
  std::uint64_t epoch_ = 0;
  std::uint64_t sequence_ = 0;
  std::uint64_t open_ = 0;
};

void history_sizes(benchmark::internal::Benchmark* b) { b->Arg(64)->Arg(512)->Arg(4096); }

// A recognition revision of the open caption (caption-by-caption translation).
void BM_HistoryRevision(benchmark::State& bench) {
  GrownEngine grown(static_cast<std::uint64_t>(bench.range(0)), false);
  std::size_t step = 0;
  for (auto _ : bench) benchmark::DoNotOptimize(grown.revise(step++));
  bench.counters["captions"] = static_cast<double>(grown.engine().captions().size());
}
BENCHMARK(BM_HistoryRevision)->Apply(history_sizes);

// A snapshot_changes reply for a holder of the last 200 captions who saw the last version but one.
void BM_HistorySnapshotChanges(benchmark::State& bench) {
  GrownEngine grown(static_cast<std::uint64_t>(bench.range(0)), false);
  (void)grown.revise(0);
  const auto& captions = grown.engine().captions();
  std::vector<Key> known;
  for (auto it = captions.rbegin(); it != captions.rend() && known.size() < 200; ++it) known.push_back(it->first);
  const SnapshotCursor cursor{grown.engine().version() - 1, 200, known};
  for (auto _ : bench) benchmark::DoNotOptimize(grown.engine().snapshot_changes(cursor));
}
BENCHMARK(BM_HistorySnapshotChanges)->Apply(history_sizes);

// A recognition revision of the open caption in incremental translation mode: the update,
// the unit planning and the snapshot publication. At 4,096 the history is full: an untimed
// first revision evicts the (translated) oldest caption; the timed ones are all accepted
// (`refused` counts those that were not).
void BM_HistoryRecognitionUnits(benchmark::State& bench) {
  GrownEngine grown(static_cast<std::uint64_t>(bench.range(0)), true);
  std::size_t step = 0;
  std::size_t refused = 0;
  (void)grown.revise(step++);  // creates the open caption (evicting at 4,096) before the timing
  for (auto _ : bench) {
    const Result<EngineUpdate> update = grown.revise(step++);
    if (!update) ++refused;
    benchmark::DoNotOptimize(update);
  }
  bench.counters["refused"] = static_cast<double>(refused);
  bench.counters["units"] = static_cast<double>(grown.engine().translation_state().units.size());
  bench.counters["from_change"] = grown.engine().translation_state().last_pass == PlanPass::from_change ? 1 : 0;
}
BENCHMARK(BM_HistoryRecognitionUnits)->Apply(history_sizes)->Unit(benchmark::kMicrosecond);

// A planning pass over a translated history in which nothing changed.
void BM_HistoryPlanUnchanged(benchmark::State& bench) {
  History history(static_cast<std::size_t>(bench.range(0)));
  history.translate_all();
  for (auto _ : bench) benchmark::DoNotOptimize(history.plan());
  bench.counters["units"] = static_cast<double>(history.state.units.size());
}
BENCHMARK(BM_HistoryPlanUnchanged)->Apply(history_sizes)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace tavik_core
