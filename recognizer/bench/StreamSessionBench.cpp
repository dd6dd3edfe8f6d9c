// The streaming session end to end at full size, in the configuration the model registry loads
// (NemotronASRPrecision::shipped(), on each 8-bit kernel the CPU runs) and in plain float32: log-mel
// features of the whole buffer, cached encoder chunks, the language prompt and greedy decoding,
// over ten seconds of audio fed in pieces of the chunk length, at 560 and 1,120 ms chunks on 2 and
// 8 threads. StreamPrecision runs 8-bit encoder weights in each compute type and on each kernel at
// 560 ms chunks (the shipped choice between bfloat16 and float32 rests on it; pin it to one core on
// a busy machine), and StreamSessionBusy the shipped configuration on 8 threads while busy loops
// pinned to six cores (all but two of those this process may use) hold them.
//
// Counters: the real-time factor (compute time / audio time), also per stage (features, encoder
// with the prompt, decoding) and split by what the time goes to: the conformer blocks' projections
// (products_rtf), the rest of their attention (attention_rtf), the rest of their convolution modules
// (convolution_rtf) and everything else (rest_rtf: features, subsampling, the blocks' norms and
// residuals, the prompt, decoding, and what libtorch costs between them); on 8 threads, its ratio to the same configuration's on 2 threads
// (over_2_threads); where the compute threads went (ComputeLoops.hpp); tokens a second; the
// machine's load average at the end; the Python float32 reference running the same stream in the
// same run, as its real-time factor and our speed-up over it (when /usr/bin/python3 has torch);
// the resident weights; the process's peak resident memory; the memory-bandwidth floor (the time
// to read the resident weights once per chunk at the bandwidth a plain read loop reaches on as
// many threads).
//
// Each configuration's model is dropped before the next one is made, so the first configuration's
// peak_rss_MiB is its own. Weights are random, made at start-up (FullSizeModel.hpp).

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <ATen/Parallel.h>
#include <benchmark/benchmark.h>
#include <c10/core/InferenceMode.h>
#include <csignal>
#include <sched.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "BusyCores.hpp"
#include "ComputeLoops.hpp"
#include "FullSizeModel.hpp"
#include "NemotronASRModel.hpp"
#include "NemotronASRStreamSession.hpp"
#include "ReferenceScript.hpp"
#include "Network/ComputePool.hpp"
#include "Network/Int8Kernel.hpp"
#include "Network/NemotronASRNetwork.hpp"

namespace TavikNemotron {
namespace {

constexpr std::size_t sampleRate = 16000;

// Ten seconds of audio, or TAVIK_STREAM_BENCH_SECONDS on a busy machine.
const std::size_t seconds = [] {
    const char* text = std::getenv("TAVIK_STREAM_BENCH_SECONDS");
    const long value = text ? std::strtol(text, nullptr, 10) : 0;
    return value > 0 ? static_cast<std::size_t>(value) : std::size_t{10};
}();

enum class Configuration { shipped, float32, int8Bfloat16, int8Float32, int8Float32Avx2, int8Float32Qnnpack, int8Float32AvxVnni };

NemotronASRPrecision precisionOf(Configuration configuration) {
    NemotronASRPrecision precision = NemotronASRPrecision::shipped();
    switch (configuration) {
    case Configuration::shipped:
        return precision;
    case Configuration::float32:
        return NemotronASRPrecision{};
    case Configuration::int8Bfloat16:
        precision.compute = ComputeType::bfloat16;
        precision.engine = Int8Engine::vnni;
        return precision;
    case Configuration::int8Float32:
    case Configuration::int8Float32Avx2:
    case Configuration::int8Float32Qnnpack:
    case Configuration::int8Float32AvxVnni:
        precision.compute = ComputeType::float32;
        precision.engine = configuration == Configuration::int8Float32          ? Int8Engine::vnni
                           : configuration == Configuration::int8Float32Avx2    ? Int8Engine::avx2
                           : configuration == Configuration::int8Float32AvxVnni ? Int8Engine::avxVnni
                                                                                : Int8Engine::qnnpack;
        return precision;
    }
    return precision;
}

// One model at a time: switching configuration drops the previous one first.
std::shared_ptr<NemotronASRModel> fullSizeModel(Configuration configuration) {
    static std::optional<Configuration> held;
    static std::shared_ptr<NemotronASRModel> model;
    if (held != configuration) {
        model.reset();
        model = bench::fullSizeModel(precisionOf(configuration));
        held = configuration;
    }
    return model;
}

std::vector<float> speechLikeAudio() {
    std::vector<float> samples(seconds * sampleRate);
    for (std::size_t i = 0; i < samples.size(); ++i) {
        const double t = static_cast<double>(i) / sampleRate;
        samples[i] = static_cast<float>(0.1 * std::sin(2 * M_PI * 220 * t) * (0.5 + 0.5 * std::sin(2 * M_PI * 3 * t)));
    }
    return samples;
}

// Bytes per second a plain read of a buffer far larger than the caches reaches on `threads`
// threads: the best of a few passes, measured in a child process so that its buffer never counts
// in this process's peak resident memory.
double readBandwidth(int threads) {
    std::array<int, 2> pipe{};
    if (::pipe(pipe.data()) != 0) return 0;
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(pipe[0]);
        std::vector<std::uint64_t> buffer(std::size_t{1} << 27, 1); // 1 GiB, touched
        const std::size_t slice = buffer.size() / static_cast<std::size_t>(threads);
        double best = 0;
        for (int pass = 0; pass < 3; ++pass) {
            std::vector<std::uint64_t> sums(static_cast<std::size_t>(threads));
            const auto began = std::chrono::steady_clock::now();
            std::vector<std::thread> workers;
            for (int t = 0; t < threads; ++t)
                workers.emplace_back([&, t] {
                    const std::uint64_t* p = buffer.data() + slice * static_cast<std::size_t>(t);
                    std::uint64_t sum = 0;
                    for (std::size_t i = 0; i < slice; ++i) sum += p[i];
                    sums[static_cast<std::size_t>(t)] = sum;
                });
            for (auto& worker : workers) worker.join();
            const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
            benchmark::DoNotOptimize(sums);
            best = std::max(best, static_cast<double>(slice * static_cast<std::size_t>(threads) * sizeof(std::uint64_t)) / elapsed);
        }
        [[maybe_unused]] const auto written = ::write(pipe[1], &best, sizeof best);
        ::_exit(0);
    }
    ::close(pipe[1]);
    double bandwidth = 0;
    if (child > 0 && ::read(pipe[0], &bandwidth, sizeof bandwidth) != sizeof bandwidth) bandwidth = 0;
    ::close(pipe[0]);
    if (child > 0) ::waitpid(child, nullptr, 0);
    return bandwidth;
}

// The Python reference's real-time factor for the same stream, or nothing when it cannot run.
std::optional<double> referenceRealTimeFactor(std::int64_t chunkMs, int threads) {
    return referenceScriptValue({"stream", "--chunk-ms", std::to_string(chunkMs), "--threads", std::to_string(threads), "--seconds",
                                 std::to_string(seconds), "--blank-bias", std::to_string(bench::blankBias)},
                                "rtf");
}

struct Run {
    double rtf = 0;
    std::size_t tokens = 0;
};

// The whole stream once per iteration; counters for its real-time factor, stages, load and memory.
Run runStream(benchmark::State& state, Configuration configuration, std::int64_t chunkMs, int threads) {
    at::set_num_threads(1);
    setComputeThreads(threads);
    const auto model = fullSizeModel(configuration);
    const std::vector<float> audio = speechLikeAudio();
    const auto piece = static_cast<std::size_t>(chunkMs) * sampleRate / 1000;
    double computed = 0;
    NemotronASRStreamSession::StageSeconds stages;
    std::size_t tokens = 0;
    takeComputeLoopCounters();
    for (auto _ : state) {
        c10::InferenceMode inference;
        const auto began = std::chrono::steady_clock::now();
        auto session = model->makeStreamSession("en-US", chunkMs);
        for (std::size_t at = 0; at < audio.size(); at += piece)
            benchmark::DoNotOptimize(session->step(std::span(audio).subspan(at, std::min(piece, audio.size() - at))));
        benchmark::DoNotOptimize(session->finish());
        computed += std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
        tokens = session->tokens().size();
        stages.features += session->stageSeconds().features;
        stages.encoder += session->stageSeconds().encoder;
        stages.decoding += session->stageSeconds().decoding;
        stages.products += session->stageSeconds().products;
        stages.attention += session->stageSeconds().attention;
        stages.convolution += session->stageSeconds().convolution;
    }
    bench::reportComputeLoops(state, takeComputeLoopCounters());
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    const double audioSeconds = static_cast<double>(state.iterations()) * seconds;
    const double rtf = computed / audioSeconds;
    state.counters["rtf"] = rtf;
    state.counters["features_rtf"] = stages.features / audioSeconds;
    state.counters["encoder_rtf"] = stages.encoder / audioSeconds;
    state.counters["decoding_rtf"] = stages.decoding / audioSeconds;
    state.counters["products_rtf"] = stages.products / audioSeconds;
    state.counters["attention_rtf"] = stages.attention / audioSeconds;
    state.counters["convolution_rtf"] = stages.convolution / audioSeconds;
    state.counters["rest_rtf"] = (computed - stages.products - stages.attention - stages.convolution) / audioSeconds;
    if (double load = 0; ::getloadavg(&load, 1) == 1) state.counters["load_average"] = load;
    state.counters["tokens"] = static_cast<double>(tokens);
    state.counters["tokens_per_s"] = static_cast<double>(tokens) / static_cast<double>(seconds);
    state.counters["weights_MiB"] = static_cast<double>(model->parameterBytes()) / 1048576.0;
    state.counters["peak_rss_MiB"] = static_cast<double>(usage.ru_maxrss) / 1024.0;
    return Run{rtf, tokens};
}

// What a configuration runs here, and whether this CPU runs the kernel it names.
std::string labelOf(Configuration configuration) {
    const char* names[] = {"shipped", "float32", "8-bit + bfloat16 (VNNI kernel)", "8-bit + float32 (VNNI kernel)",
                           "8-bit + float32 (AVX2 kernel)", "8-bit + float32 (QNNPACK)", "8-bit + float32 (AVX-VNNI kernel)"};
    std::string label = names[static_cast<int>(configuration)];
    if (configuration == Configuration::int8Bfloat16 && !cpuHasNativeBFloat16()) label += ", bfloat16 emulated";
    const bool fastest = configuration == Configuration::shipped || configuration == Configuration::int8Bfloat16 ||
                         configuration == Configuration::int8Float32;
    if (fastest && !fastestInt8Instructions()) label += ", no own kernel here: QNNPACK";
    else if (fastest && int8KernelHeldToAvx2()) label += ", AVX2 (TAVIK_INT8_KERNEL)";
    else if (fastest && fastestInt8Instructions() == Int8Instructions::avx2) label += ", no VNNI here: AVX2";
    else if (configuration == Configuration::shipped) label += fastestInt8Instructions() == Int8Instructions::avx512Vnni ? ", AVX-512 VNNI" : ", AVX-VNNI";
    return label;
}

bool runsHere(Configuration configuration) {
    if (configuration == Configuration::int8Float32Avx2) return cpuRuns(Int8Instructions::avx2);
    if (configuration == Configuration::int8Float32AvxVnni) return cpuRuns(Int8Instructions::avxVnni);
    return true;
}

void StreamSession(benchmark::State& state) {
    const auto configuration = static_cast<Configuration>(state.range(0));
    const std::int64_t chunkMs = state.range(1);
    const int threads = static_cast<int>(state.range(2));
    if (!runsHere(configuration)) return state.SkipWithError("this CPU does not run the configuration's kernel");
    const double rtf = runStream(state, configuration, chunkMs, threads).rtf;
    std::string label = labelOf(configuration);
    // The 2-thread run of the same configuration and chunk comes first.
    static std::map<std::pair<Configuration, std::int64_t>, double> onTwoThreads;
    if (threads == 2) onTwoThreads[{configuration, chunkMs}] = rtf;
    else if (const auto two = onTwoThreads.find({configuration, chunkMs}); two != onTwoThreads.end())
        state.counters["over_2_threads"] = rtf / two->second;
    const auto model = fullSizeModel(configuration);
    const double weights = static_cast<double>(model->parameterBytes());
    if (const double bandwidth = readBandwidth(threads); bandwidth > 0) {
        state.counters["read_GBps"] = bandwidth / 1e9;
        state.counters["floor_rtf"] = weights / bandwidth / (static_cast<double>(chunkMs) / 1000.0);
    }
    // The reference runs once for each chunk and thread count.
    static std::map<std::pair<std::int64_t, int>, std::optional<double>> references;
    if (!references.contains({chunkMs, threads})) references[{chunkMs, threads}] = referenceRealTimeFactor(chunkMs, threads);
    if (const auto reference = references[{chunkMs, threads}]) {
        state.counters["reference_rtf"] = *reference;
        state.counters["speedup"] = *reference / rtf;
    } else {
        label += "; reference unavailable (needs /usr/bin/python3 with torch)";
    }
    state.SetLabel(label);
}

// 8-bit encoder weights in each compute type and on each kernel.
void StreamPrecision(benchmark::State& state) {
    const auto configuration = static_cast<Configuration>(state.range(0));
    if (!runsHere(configuration)) return state.SkipWithError("this CPU does not run the configuration's kernel");
    runStream(state, configuration, 560, static_cast<int>(state.range(1)));
    state.SetLabel(labelOf(configuration));
}

BENCHMARK(StreamPrecision)
    ->ArgNames({"configuration", "threads"})
    ->ArgsProduct({{static_cast<std::int64_t>(Configuration::int8Bfloat16), static_cast<std::int64_t>(Configuration::int8Float32),
                    static_cast<std::int64_t>(Configuration::int8Float32AvxVnni), static_cast<std::int64_t>(Configuration::int8Float32Avx2),
                    static_cast<std::int64_t>(Configuration::int8Float32Qnnpack)},
                   {1, 2}})
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

// The shipped configuration asked for 8 threads (and for comparison 2) while six cores are held by
// other programs.
void StreamSessionBusy(benchmark::State& state) {
    fullSizeModel(Configuration::shipped); // made before the cores are taken
    const bench::BusyCores busy(6);
    runStream(state, Configuration::shipped, 560, static_cast<int>(state.range(0)));
    state.counters["cores_held"] = busy.held();
}

BENCHMARK(StreamSessionBusy)->ArgName("threads")->Arg(8)->Arg(2)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

BENCHMARK(StreamSession)
    ->ArgNames({"configuration", "chunk_ms", "threads"})
    ->Apply([](benchmark::internal::Benchmark* b) {
        // One configuration after another (its model made once), 2 threads before 8.
        for (const Configuration configuration :
             {Configuration::shipped, Configuration::int8Float32AvxVnni, Configuration::int8Float32Avx2, Configuration::float32})
            for (const std::int64_t chunkMs : {560, 1120})
                for (const std::int64_t threads : {2, 8}) b->Args({static_cast<std::int64_t>(configuration), chunkMs, threads});
    })
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

} // namespace
} // namespace TavikNemotron
