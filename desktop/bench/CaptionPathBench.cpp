// The caption path of one publication: merging an engine snapshot into the caption lifetime and
// building the delta against the accepted baseline, for a session with a long history where one
// caption changes per snapshot.

#include <benchmark/benchmark.h>

#include "captions/CaptionLifetime.hpp"
#include "captions/CaptionTransport.hpp"
#include "captions/DesktopMessage.hpp"
#include "Records/RecordCoding.hpp"

using namespace TavikDesktop;

namespace {

TavikServices::EngineSnapshot longSession(std::size_t retained, std::uint64_t revision) {
    TavikServices::EngineSnapshot snapshot;
    snapshot.version = revision;
    snapshot.target = "zh-CN";
    std::vector<Caption> history;
    for (std::uint64_t i = 0; i < retained; ++i) {
        Caption c;
        c.key = {0, 1, i};
        c.session = 1;
        c.ordinal = i;
        c.text = "This is caption number " + std::to_string(i) + " of a long session.";
        c.phase = "final";
        c.range = {i * 32000, i * 32000 + 30000};
        c.translation = Translation{};
        c.translation->target = "zh-CN";
        c.translation->text = "这是一个很长的会话中的字幕。";
        history.push_back(std::move(c));
    }
    // The newest caption is still growing.
    Caption live = history.back();
    live.text += " And " + std::to_string(revision);
    live.textRevision = revision;
    live.phase = "partial";
    snapshot.captions = {live};
    snapshot.captionMembers = std::vector<CaptionKey>{};
    for (const auto& c : history) snapshot.captionMembers->push_back(c.key);
    history.pop_back();
    snapshot.retainedCaptions = std::move(history);
    return snapshot;
}

void BM_MergeAndDelta(benchmark::State& state) {
    const auto retained = static_cast<std::size_t>(state.range(0));
    CaptionLifetime lifetime;
    lifetime.limitHistory(200);
    lifetime.browsing = true; // the publication reads the whole history
    CaptionTransport transport;
    std::uint64_t revision = 1;
    double now = 100;
    std::size_t bytes = 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto snapshot = longSession(retained, ++revision);
        state.ResumeTiming();
        lifetime.update(snapshot, now += 0.1, 5);
        auto candidate = transport.candidate(1, lifetime.captionsToShow(), snapshot.target, false, false);
        if (candidate.delta) bytes = TavikServices::toJsonText(*candidate.delta).size();
        transport.accept(candidate);
        benchmark::DoNotOptimize(candidate);
    }
    state.counters["delta_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_MergeAndDelta)->Arg(16)->Arg(200)->Unit(benchmark::kMicrosecond);

} // namespace
