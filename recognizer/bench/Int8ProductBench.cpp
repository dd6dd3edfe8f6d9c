// The 8-bit projection alone at the encoder's shapes, on each kernel (QNNPACK, the own kernel on
// AVX2, on AVX-VNNI and on the fastest VNNI dot products; on a CPU without VNNI the VNNI line runs
// AVX2, and the AVX-VNNI line is skipped where the CPU lacks it): one streaming
// chunk's frames times a full-size weight. Reports multiply-adds per second and the weight bytes
// read per second, to set beside the machine's compute and read ceilings. For A/B choices on a busy
// machine, pin it to one core (taskset -c N) and read the 1-thread lines.

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include <ATen/ATen.h>
#include <ATen/Parallel.h>
#include <benchmark/benchmark.h>
#include <c10/core/InferenceMode.h>

#include "Network/ComputePool.hpp"
#include "Network/Int8Kernel.hpp"
#include "Network/Tensor.hpp"

namespace TavikNemotron {
namespace {

// Which instructions the VNNI engine runs here.
std::string vnniLabel() {
    const auto instructions = fastestInt8Instructions();
    if (!instructions) return "no own kernel here: QNNPACK";
    switch (*instructions) {
    case Int8Instructions::avx512Vnni:
        return "VNNI (AVX-512)";
    case Int8Instructions::avxVnni:
        return "VNNI (AVX-VNNI)";
    case Int8Instructions::avx2:
        break;
    }
    return int8KernelHeldToAvx2() ? "AVX2 (TAVIK_INT8_KERNEL)" : "no VNNI here: AVX2";
}

void Int8Product(benchmark::State& state) {
    const std::int64_t in = state.range(0), out = state.range(1), frames = state.range(2);
    const int threads = static_cast<int>(state.range(3));
    const auto engine = static_cast<Int8Engine>(state.range(4));
    if (engine == Int8Engine::avxVnni && !cpuRuns(Int8Instructions::avxVnni)) return state.SkipWithError("this CPU has no AVX-VNNI");
    c10::InferenceMode inference;
    at::set_num_threads(1);
    setComputeThreads(threads);
    // Layers used in turn, 256 MB of codes in all, so the weights come from memory as in the encoder
    // (about 560 MB a chunk), never from the last-level cache.
    const std::int64_t kLayers = std::max<std::int64_t>(2, (std::int64_t{256} << 20) / (in * out));
    std::vector<Linear> layers;
    for (std::int64_t i = 0; i < kLayers; ++i) {
        Linear layer(in, out, true);
        layer.int8 = true;
        layer.engine = engine;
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
    setComputeThreads(1);
    if (engine == Int8Engine::vnni) state.SetLabel(vnniLabel());
    if (engine == Int8Engine::avxVnni) state.SetLabel("VNNI (AVX-VNNI)");
}

void Int8ProductArguments(benchmark::internal::Benchmark* bench) {
    std::vector<std::vector<std::int64_t>> shapes;
    // A 560 ms chunk's products on 1, 2 and 8 threads, whose weights come from memory: on 8 threads
    // against 2, weight_GBps shows how far the machine's memory lets more threads go.
    for (const std::int64_t threads : {1, 2, 8})
        for (const auto& [in, out] : {std::pair{1024, 4096}, std::pair{4096, 1024}, std::pair{1024, 1024}})
            shapes.push_back({in, out, 7, threads});
    shapes.push_back({1024, 4096, 14, 2});
    shapes.push_back({1024, 1024, 63, 2}); // keys and values against a full attention cache
    shapes.push_back({1024, 1024, 63, 8});
    shapes.push_back({1024, 1024, 250, 2}); // a band of position encodings
    shapes.push_back({1024, 1024, 1, 2});
    for (const Int8Engine engine : {Int8Engine::vnni, Int8Engine::avxVnni, Int8Engine::avx2, Int8Engine::qnnpack})
        for (std::vector<std::int64_t> args : shapes) {
            args.push_back(static_cast<std::int64_t>(engine));
            bench->Args(args);
        }
}

BENCHMARK(Int8Product)
    ->ArgNames({"in", "out", "frames", "threads", "engine"})
    ->Apply(Int8ProductArguments)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

} // namespace
} // namespace TavikNemotron
