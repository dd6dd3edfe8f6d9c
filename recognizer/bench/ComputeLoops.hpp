#pragma once

// Counters of where the compute threads went during a benchmark's run (ComputePool.hpp).

#include <algorithm>

#include <benchmark/benchmark.h>

#include "Network/ComputePool.hpp"

namespace TavikNemotron::bench {

// loop_threads: the threads a loop that more could share was given on average (the width loops
// settled on); loops_without_helper: the share of loops handed to helpers whose every piece the
// caller took (the helpers came too late); helper_wait: the share of a shared loop's time the
// caller spent waiting for helpers' pieces after its own (a helper the system did not run).
inline void reportComputeLoops(benchmark::State& state, const ComputeLoopCounters& loops) {
    if (loops.loops == 0) return;
    state.counters["loop_threads"] = loops.threads / static_cast<double>(loops.loops);
    state.counters["loops_without_helper"] =
        static_cast<double>(loops.withoutHelper) / static_cast<double>(std::max<std::int64_t>(loops.sharedLoops, 1));
    state.counters["helper_wait"] = loops.waitSeconds / std::max(loops.ownSeconds + loops.waitSeconds, 1e-12);
}

} // namespace TavikNemotron::bench
