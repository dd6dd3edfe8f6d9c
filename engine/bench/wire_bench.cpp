/*
 * Times the JSON wire layer without running an engine: reading recognition commands and a config,
 * and writing snapshots and updates. The readers build their text once and parse it again in each
 * iteration. The writers build their value once and render it into a new string each time, so
 * growing the output buffer is part of the cost. Command reading and snapshot writing also report
 * throughput in bytes of JSON.
 */
#include <benchmark/benchmark.h>

#include <string>

#include "engine/config.hpp"
#include "engine/snapshot_records.hpp"
#include "engine/update.hpp"
#include "engine_commands/command.hpp"

namespace tavik_core {
namespace {

// A recognition command of `words` timed words; `sorted` writes the members in ascending
// key order, as the desktop services do, which puts "type" after the caption's fields.
std::string recognition_command(int words, bool sorted = false) {
  std::string text;
  std::string list;
  // The first word starts at 16,000, the start of the caption's range, and each takes 4,000
  // samples. After the loop this is therefore the caption's end: 12 words give 64,000.
  std::uint64_t at = 16000;
  for (int i = 0; i < words; ++i) {
    // Later words carry their own leading space, so joining them yields the caption text, as in
    // "Word0 word1 word2".
    const std::string word = (i ? " word" : "Word") + std::to_string(i);
    text += word;
    if (i) list += ',';
    list += R"({"text":")" + word + R"(","range":{"start":)" + std::to_string(at) + R"(,"end":)" +
            std::to_string(at + 4000) + "}}";
    at += 4000;
  }
  if (sorted) {
    return R"({"is_final":false,"key":{"epoch":3,"segment":17,"source":0},"range":{"end":)" + std::to_string(at) +
           R"(,"start":16000},"sequence":42,"text":")" + text + R"(","type":"recognition","words":[)" + list + "]}";
  }
  return R"({"type":"recognition","key":{"source":0,"epoch":3,"segment":17},"sequence":42,)"
         R"("range":{"start":16000,"end":)" +
         std::to_string(at) + R"(},"text":")" + text + R"(","is_final":false,"words":[)" + list + "]}";
}

void BM_ReadRecognitionCommand(benchmark::State& state) {
  const std::string json = recognition_command(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto command = read_command(json);
    benchmark::DoNotOptimize(command);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * json.size()));
}
BENCHMARK(BM_ReadRecognitionCommand)->Arg(12)->Arg(64);

// Uses the same members, values and word counts as BM_ReadRecognitionCommand, so a gap between the
// two figures comes from member order.
void BM_ReadSortedRecognitionCommand(benchmark::State& state) {
  const std::string json = recognition_command(static_cast<int>(state.range(0)), /*sorted=*/true);
  for (auto _ : state) {
    auto command = read_command(json);
    benchmark::DoNotOptimize(command);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * json.size()));
}
BENCHMARK(BM_ReadSortedRecognitionCommand)->Arg(12)->Arg(64);

void BM_ReadConfig(benchmark::State& state) {
  // Mixes numbers, a string, booleans and a nested object, so one parse goes through each of these
  // kinds of value.
  const std::string json =
      R"({"history_seconds":30,"commit_delay_samples":96000,"max_segments":512,"visible_segments":16,)"
      R"("translation_queue":64,"target":"zh_cn","context_sentences":3,"previews":true,)"
      R"("lid":{"min_probability":0.85,"min_margin":0.2,"confirmations":2},"incremental_translation":true})";
  for (auto _ : state) {
    auto config = parse_config(json);
    benchmark::DoNotOptimize(config);
  }
}
BENCHMARK(BM_ReadConfig);

// Builds a committed, translated caption whose position follows from n: starts lie 48,000 samples
// apart and each caption lasts 40,000, leaving a gap of 8,000. For n = 2 the range is 96,000 to
// 136,000 and the ordinal 102.
Segment typical_caption(std::uint64_t n) {
  Segment s;
  s.key = {0, 3, n};
  s.session = 2;
  s.ordinal = 100 + n;
  s.asr_sequence = n;
  s.range = {n * 48000, n * 48000 + 40000};
  s.locale = "en-US";
  s.presentation_order = s.ordinal;
  s.text_revision = 4;
  s.alignment_revision = n;
  s.speaker_revision = 2;
  s.phase = CaptionPhase::committed;
  for (int w = 0; w < 10; ++w) {
    // Ten words of 4,000 samples fill the range exactly; for n = 1, word 3 covers 60,000 to
    // 64,000.
    TimedText word{(w ? " word" : "Word") + std::to_string(w), {s.range.start + w * 4000u, s.range.start + w * 4000u + 4000}};
    // Comes before the move below, which leaves the word's text unspecified. Building the caption
    // text from the words keeps the two in agreement.
    s.text += word.text;
    s.words.push_back(std::move(word));
  }
  s.speakers = {{"1", s.range}};
  Translation t;
  t.target = "zh-CN";
  t.text = "这是一个相当典型的翻译句子。";
  // Equals the caption's text_revision, and the attempt below repeats this revision, the request
  // id and the target, so all three records describe one finished request.
  t.source_revision = 4;
  t.request_id = 900 + n;
  t.complete = true;
  s.translation = std::move(t);
  s.translation_attempt = TranslationAttempt{900 + n, 4, "zh-CN", TranslationAttemptState::complete, std::nullopt};
  return s;
}

EngineSnapshot typical_snapshot(std::size_t captions) {
  EngineSnapshot snapshot;
  snapshot.version = 1234;
  SourceStatus source;
  source.epoch = 3;
  source.session = 2;
  source.locale = "en-US";
  source.backend = "soniox";
  source.state = SourceState::running;
  snapshot.sources = {source};
  snapshot.target = "zh-CN";
  std::vector<Key> members;
  std::vector<Segment> shown;
  for (std::size_t i = 0; i < captions; ++i) {
    shown.push_back(typical_caption(i));
    // Takes the key from the caption just built, so the member list matches the captions in
    // content and order.
    members.push_back(shown.back().key);
  }
  snapshot.captions = SharedCaptions(shown);
  snapshot.caption_members = SharedKeys(std::move(members));
  return snapshot;
}

void BM_WriteSnapshot(benchmark::State& state) {
  const EngineSnapshot snapshot = typical_snapshot(static_cast<std::size_t>(state.range(0)));
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string out;
    auto written = append_snapshot_json(out, snapshot);
    benchmark::DoNotOptimize(written);
    // The snapshot never changes, so the size from the last iteration holds for each of them and
    // can be multiplied by the iteration count after the loop.
    bytes = out.size();
    // Exposes the buffer to the optimizer barrier, so the compiler cannot drop the writes that
    // filled it.
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
  state.counters["json_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_WriteSnapshot)->Arg(16)->Arg(64)->Arg(512)->Arg(4096);

void BM_WriteUpdate(benchmark::State& state) {
  EngineUpdate update;
  update.version = 77;
  // One effect and one full caption, so both lists in the update have something to write.
  update.effects = {EngineEffect::PumpAudio{0, 3, 0}};
  update.records = {typical_caption(1)};
  for (auto _ : state) {
    std::string out;
    auto written = append_update_json(out, update);
    benchmark::DoNotOptimize(written);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_WriteUpdate);

}  // namespace
}  // namespace tavik_core
