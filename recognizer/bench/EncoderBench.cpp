// Streaming encoder cost at full size: one chunk (subsampling of the chunk's feature frames with the
// 16 cached ones, then every block's cached step against a full left context) on 8 and 2 threads.
// Reports the real-time factor (compute time / audio time) beside that of the Python reference
// script running the same network in the same run, when Debian's python3-torch is installed.
//
// Weights are random, made at start-up (about 2.4 GB of float32); nothing is read from disk.

#include <array>
#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <ATen/ATen.h>
#include <ATen/Parallel.h>
#include <benchmark/benchmark.h>
#include <c10/core/InferenceMode.h>
#include <unistd.h>

#include "Network/ComputePool.hpp"
#include "ReferenceScript.hpp"
#include "Network/Conformer.hpp"

namespace TavikNemotron {
namespace {

constexpr std::int64_t leftContext = 56;

struct FullSizeEncoder {
    NemotronASRConformer encoder{NemotronASRConformerConfig{}};
    std::vector<Tensor> attnCaches;
    std::vector<Tensor> convCaches;

    FullSizeEncoder() {
        c10::InferenceMode inference;
        ParameterTable table;
        encoder.parameters(table, "encoder");
        randomizeParameters(table, 1);
        const std::int64_t d = encoder.args.dModel;
        for (std::size_t i = 0; i < encoder.layers.size(); ++i) {
            attnCaches.push_back(at::randn({1, leftContext, d}));
            convCaches.push_back(at::randn({1, encoder.args.convKernelSize - 1, d}));
        }
    }

    static FullSizeEncoder& instance() {
        static FullSizeEncoder model;
        return model;
    }

    // One steady-state chunk of `frames` encoder frames.
    Tensor chunk(const Tensor& features, std::int64_t frames) {
        const std::int64_t rows = features.size(1);
        Tensor x = encoder.preEncode.forward(features, at::full({1}, rows, at::kInt)).y.slice(1, 2, 2 + frames);
        for (std::size_t i = 0; i < encoder.layers.size(); ++i)
            x = encoder.cachedBlockStep(i, x, attnCaches[i], convCaches[i], leftContext, encoder.args.convKernelSize - 1).y;
        return x;
    }
};

// Seconds per chunk of the Python reference, or nothing when it cannot run.
std::optional<double> referenceSecondsPerChunk(std::int64_t frames, int threads) {
    return referenceScriptValue({"bench", "--chunk-frames", std::to_string(frames), "--threads", std::to_string(threads)},
                                "seconds_per_chunk");
}

void EncoderChunk(benchmark::State& state) {
    const std::int64_t chunkMs = state.range(0);
    const int threads = static_cast<int>(state.range(1));
    const std::int64_t frames = chunkMs / 80;
    c10::InferenceMode inference;
    at::set_num_threads(1);
    setComputeThreads(threads);
    FullSizeEncoder& model = FullSizeEncoder::instance();
    const Tensor features = at::randn({1, 16 + 8 * frames, model.encoder.args.featIn});
    model.chunk(features, frames); // warm-up

    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) benchmark::DoNotOptimize(model.chunk(features, frames));
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const double chunkSeconds = static_cast<double>(chunkMs) / 1000.0;
    state.counters["rtf"] = seconds / static_cast<double>(state.iterations()) / chunkSeconds;

    if (const auto reference = referenceSecondsPerChunk(frames, threads))
        state.counters["reference_rtf"] = *reference / chunkSeconds;
    else
        state.SetLabel("reference unavailable (needs /usr/bin/python3 with torch)");
}

BENCHMARK(EncoderChunk)
    ->ArgNames({"chunk_ms", "threads"})
    ->Args({560, 8})
    ->Args({560, 2})
    ->Args({1120, 8})
    ->Args({1120, 2})
    ->Iterations(5)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

} // namespace
} // namespace TavikNemotron
