// The 8-bit projection alone (Int8Engine::avx2) at the encoder's shapes: one streaming chunk's frames
// times a full-size weight. Reports multiply-adds per second and the weight bytes read per second,
// to set beside the machine's compute and read ceilings.

#include <algorithm>
#include <cstdint>
#include <vector>

#include <ATen/ATen.h>
#include <ATen/Parallel.h>
#include <benchmark/benchmark.h>
#include <c10/core/InferenceMode.h>

#include "Network/Tensor.hpp"

namespace TavikNemotron {
namespace {

void Int8Product(benchmark::State& state) {
    const std::int64_t in = state.range(0), out = state.range(1), frames = state.range(2);
    const int threads = static_cast<int>(state.range(3));
    c10::InferenceMode inference;
    at::set_num_threads(threads);
    // Layers used in turn, 256 MB of codes in all, so the weights come from memory as in the encoder
    // (about 560 MB a chunk), never from the last-level cache.
    const std::int64_t kLayers = std::max<std::int64_t>(2, (std::int64_t{256} << 20) / (in * out));
    std::vector<Linear> layers;
    for (std::int64_t i = 0; i < kLayers; ++i) {
        Linear layer(in, out, true);
        layer.int8 = true;
        layer.engine = Int8Engine::avx2;
        ParameterTable table;
        layer.parameters(table, "p");
        randomizeParameters(table, static_cast<std::uint64_t>(i) + 1);
        layer.pack();
        layers.push_back(std::move(layer));
    }
    const Tensor x = at::randn({1, frames, in});
    std::int64_t next = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(layers[static_cast<std::size_t>(next)](x));
        next = (next + 1) % kLayers;
    }
    const auto iterations = static_cast<double>(state.iterations());
    state.counters["GMAC_per_s"] =
        benchmark::Counter(iterations * static_cast<double>(in * out * frames) * 1e-9, benchmark::Counter::kIsRate);
    state.counters["weight_GBps"] =
        benchmark::Counter(iterations * static_cast<double>(in * out) * 1e-9, benchmark::Counter::kIsRate);
    at::set_num_threads(1);
}

BENCHMARK(Int8Product)
    ->ArgNames({"in", "out", "frames", "threads"})
    ->Args({1024, 4096, 7, 1})
    ->Args({4096, 1024, 7, 1})
    ->Args({1024, 1024, 7, 1})
    ->Args({1024, 4096, 7, 2})
    ->Args({4096, 1024, 7, 2})
    ->Args({1024, 1024, 7, 2})
    ->Args({1024, 4096, 14, 2})
    ->Args({1024, 1024, 250, 2}) // a band of position encodings
    ->Args({1024, 1024, 1, 2})
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

} // namespace
} // namespace TavikNemotron
