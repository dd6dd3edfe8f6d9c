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
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "Network/Conformer.hpp"

extern char** environ;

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
    std::array<int, 2> pipe{};
    if (::pipe(pipe.data()) != 0) return std::nullopt;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, pipe[0]);
    std::vector<std::string> args = {"/usr/bin/python3", TAVIK_NEMOTRON_REFERENCE_SCRIPT, "bench", "--chunk-frames",
                                     std::to_string(frames), "--threads", std::to_string(threads)};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipe[1]);
    std::string output;
    if (spawned == 0) {
        char buffer[256];
        ssize_t n = 0;
        while ((n = ::read(pipe[0], buffer, sizeof buffer)) > 0) output.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(pipe[0]);
    if (spawned != 0) return std::nullopt;
    int status = 0;
    ::waitpid(pid, &status, 0);
    const auto key = output.find("\"seconds_per_chunk\":");
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || key == std::string::npos) return std::nullopt;
    return std::stod(output.substr(key + 20));
}

void EncoderChunk(benchmark::State& state) {
    const std::int64_t chunkMs = state.range(0);
    const int threads = static_cast<int>(state.range(1));
    const std::int64_t frames = chunkMs / 80;
    c10::InferenceMode inference;
    at::set_num_threads(threads);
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
