// The on-device recognition session at full size, as the native factory makes it for
// "nemotron-0.6b": the speech detector's network gating the audio, the inference scheduler, the
// recogniser's stream over each utterance and, when on, the second pass over each closed
// utterance. A minute of espeak-ng speech (made at run time; TAVIK_SESSION_BENCH_SECONDS keeps
// fewer seconds) is pushed in the engine's 0.1 s blocks as fast as the session takes them, and
// in the same iteration the bare stream session runs over the same audio in 560 ms pieces. On 2
// and 8 threads, and on 8 while busy loops hold six cores, on each 8-bit kernel the CPU runs (the
// benchmark picks it through the model's precision).
//
// NativeSessionLatency pushes sentences at the pace of live audio and times each utterance's
// first partial and final event, with the second pass off and on.
//
// Counters: session_rtf and stream_rtf (compute time / audio time), session_over_stream; on 8
// threads without busy loops, over_2_threads for both (their time against the same run on 2
// threads); where the session's compute threads went (ComputeLoops.hpp); utterances and partial
// events; the process's peak resident memory (one model is held at a time); the load average at
// the end.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <benchmark/benchmark.h>
#include <c10/core/InferenceMode.h>
#include <sys/resource.h>
#include <unistd.h>

#include "BusyCores.hpp"
#include "ComputeLoops.hpp"
#include "FullSizeModel.hpp"
#include "NemotronASRStreamSession.hpp"
#include "Network/ComputePool.hpp"
#include "Network/Int8Kernel.hpp"
#include "Recognition/NativeASRFactory.hpp"
#include "SpeechTestSupport.hpp"
#include "SystemSpeech/SpeechFile.hpp"

namespace TavikOnDevice {
namespace {

using namespace TavikServices;
using TavikNemotron::Int8Instructions;

constexpr std::size_t sampleRate = 16000;
constexpr std::size_t pushBlock = 1600; // what the engine's runtime hands a recogniser at a time
constexpr std::int64_t chunkMs = 560;

const std::vector<float>& speech() {
    static const std::vector<float> samples = [] {
        std::vector<float> out;
        if (const auto wav = testing::spokenWav(testing::minuteParagraph, "native-session"))
            out = spawn(ThreadPool::shared().executor(), readSpeechFile(wav->string())).get();
        if (const char* text = std::getenv("TAVIK_SESSION_BENCH_SECONDS"))
            if (const long seconds = std::strtol(text, nullptr, 10); seconds > 0)
                out.resize(std::min(out.size(), static_cast<std::size_t>(seconds) * sampleRate));
        return out;
    }();
    return samples;
}

enum class Kernel { fastest, avxVnni, avx2 };

TavikNemotron::NemotronASRPrecision precisionOf(Kernel kernel) {
    auto precision = TavikNemotron::NemotronASRPrecision::shipped();
    if (kernel == Kernel::avxVnni) precision.engine = TavikNemotron::Int8Engine::avxVnni;
    if (kernel == Kernel::avx2) precision.engine = TavikNemotron::Int8Engine::avx2;
    return precision;
}

std::string labelOf(Kernel kernel) {
    if (kernel == Kernel::avxVnni) return "AVX-VNNI kernel";
    if (kernel == Kernel::avx2) return "AVX2 kernel";
    const auto fastest = TavikNemotron::fastestInt8Instructions();
    if (!fastest) return "shipped: QNNPACK";
    if (*fastest == Int8Instructions::avx512Vnni) return "shipped: AVX-512 VNNI kernel";
    if (*fastest == Int8Instructions::avxVnni) return "shipped: AVX-VNNI kernel";
    return TavikNemotron::int8KernelHeldToAvx2() ? "shipped: AVX2 (TAVIK_INT8_KERNEL)" : "shipped: AVX2 kernel";
}

bool runsHere(Kernel kernel) {
    if (kernel == Kernel::avxVnni) return TavikNemotron::cpuRuns(Int8Instructions::avxVnni);
    if (kernel == Kernel::avx2) return TavikNemotron::cpuRuns(Int8Instructions::avx2);
    return true;
}

// The registry with the full-size model of one kernel and the shipped speech detector, and the
// factory the session layer makes over it, prepared for "nemotron-0.6b". One at a time.
struct Registry {
    std::shared_ptr<TavikNemotron::NemotronASRModel> model;
    std::shared_ptr<NativeModels> models;
    std::shared_ptr<NativeASRFactory> plain, twoPass;

    static Registry& of(Kernel kernel) {
        static std::optional<Kernel> held;
        static Registry registry;
        if (held != kernel) {
            registry = Registry();
            registry.model = TavikNemotron::bench::fullSizeModel(precisionOf(kernel));
            const auto folder = std::filesystem::temp_directory_path() / ("tavik-native-session-" + std::to_string(::getpid()));
            std::filesystem::create_directories(folder);
            for (const char* file : {"config.json", "model.safetensors", "vocab.txt"}) std::ofstream(folder / file) << "x";
            auto model = registry.model;
            registry.models = NativeModels::make(
                ModelRepository(folder / "hub", {}, false), {{"nemotron-3.5", folder}}, 0,
                NativeModels::Loaders{[model](const std::filesystem::path&) { return model; }, {}, {}, {}});
            registry.plain = std::make_shared<NativeASRFactory>(registry.models, chunkMs, false, false);
            registry.twoPass = std::make_shared<NativeASRFactory>(registry.models, chunkMs, true, false);
            spawn(ThreadPool::shared().executor(), registry.plain->prepare(TavikServices::RecognitionBackend::onDevice, {"en-US"})).get();
            held = kernel;
        }
        return registry;
    }
};

struct Events {
    std::size_t finals = 0;
    std::size_t partials = 0;
};

Async<Events> read(Mailbox<ASREvent> events) {
    Events counted;
    while (auto event = co_await events.next()) ++(event->isFinal ? counted.finals : counted.partials);
    co_return counted;
}

Async<void> pushAll(std::shared_ptr<ASRSession> session, const std::vector<float>* samples) {
    for (std::size_t at = 0; at < samples->size(); at += pushBlock) {
        const auto end = std::min(samples->size(), at + pushBlock);
        co_await session->push(std::vector<float>(samples->begin() + static_cast<std::ptrdiff_t>(at),
                                                  samples->begin() + static_cast<std::ptrdiff_t>(end)));
    }
    co_await session->finish(true);
}

double seconds(std::chrono::steady_clock::duration elapsed) { return std::chrono::duration<double>(elapsed).count(); }

void NativeSession(benchmark::State& state) {
    const auto kernel = static_cast<Kernel>(state.range(0));
    const bool twoPass = state.range(1) != 0;
    const int threads = static_cast<int>(state.range(2));
    const int busyCores = static_cast<int>(state.range(3));
    if (!runsHere(kernel)) return state.SkipWithError("this CPU does not run the kernel");
    if (!SpeechDetector::shippedModel()) return state.SkipWithError("the voice detector's network file is missing: run scripts/setup");
    const auto& audio = speech();
    if (audio.empty()) return state.SkipWithError("espeak-ng is not installed");
    Registry& registry = Registry::of(kernel); // made before any core is taken
    const TavikNemotron::bench::BusyCores busy(busyCores);
    TavikNemotron::setComputeThreads(threads);
    double streamTime = 0, sessionTime = 0;
    Events events;
    TavikNemotron::ComputeLoopCounters sessionLoops;
    for (auto _ : state) {
        {
            c10::InferenceMode inference;
            const auto began = std::chrono::steady_clock::now();
            auto stream = registry.model->makeStreamSession("en-US", chunkMs);
            const std::size_t piece = static_cast<std::size_t>(chunkMs) * sampleRate / 1000;
            for (std::size_t at = 0; at < audio.size(); at += piece)
                benchmark::DoNotOptimize(stream->step(std::span(audio).subspan(at, std::min(piece, audio.size() - at))));
            benchmark::DoNotOptimize(stream->finish());
            streamTime += seconds(std::chrono::steady_clock::now() - began);
        }
        const auto& factory = twoPass ? registry.twoPass : registry.plain;
        auto session = factory->make(ASRSpec(1, 1, "en-US", TavikServices::RecognitionBackend::onDevice, 0));
        spawn(ThreadPool::shared().executor(), session->prepare()).get();
        const auto began = std::chrono::steady_clock::now();
        TavikNemotron::takeComputeLoopCounters();
        auto reader = spawn(ThreadPool::shared().executor(), read(session->events()));
        spawn(ThreadPool::shared().executor(), pushAll(session, &audio)).get();
        events = reader.get();
        sessionTime += seconds(std::chrono::steady_clock::now() - began);
        sessionLoops = TavikNemotron::takeComputeLoopCounters();
    }
    TavikNemotron::bench::reportComputeLoops(state, sessionLoops);
    const double audioSeconds = static_cast<double>(state.iterations() * audio.size()) / sampleRate;
    const double streamRtf = streamTime / audioSeconds, sessionRtf = sessionTime / audioSeconds;
    state.counters["stream_rtf"] = streamRtf;
    state.counters["session_rtf"] = sessionRtf;
    state.counters["session_over_stream"] = sessionRtf / streamRtf;
    // The 2-thread run of the same kernel and pass comes first.
    static std::map<std::tuple<Kernel, bool>, std::pair<double, double>> onTwoThreads;
    if (threads == 2 && busyCores == 0) {
        onTwoThreads[{kernel, twoPass}] = {streamRtf, sessionRtf};
    } else if (const auto two = onTwoThreads.find({kernel, twoPass}); two != onTwoThreads.end() && busyCores == 0) {
        state.counters["stream_over_2_threads"] = streamRtf / two->second.first;
        state.counters["session_over_2_threads"] = sessionRtf / two->second.second;
    }
    state.counters["utterances"] = static_cast<double>(events.finals);
    state.counters["partials"] = static_cast<double>(events.partials);
    state.counters["audio_s"] = static_cast<double>(audio.size()) / sampleRate;
    state.counters["cores_held"] = busy.held();
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    state.counters["peak_rss_MiB"] = static_cast<double>(usage.ru_maxrss) / 1024.0;
    if (double load = 0; ::getloadavg(&load, 1) == 1) state.counters["load_average"] = load;
    state.SetLabel(labelOf(kernel) + (twoPass ? ", second pass" : ", one pass"));
}

BENCHMARK(NativeSession)
    ->ArgNames({"kernel", "two_pass", "threads", "busy_cores"})
    ->Apply([](benchmark::internal::Benchmark* b) {
        for (const Kernel kernel : {Kernel::fastest, Kernel::avxVnni, Kernel::avx2})
            for (const std::int64_t twoPass : {0, 1})
                for (const auto& [threads, busy] : {std::pair{2, 0}, std::pair{8, 0}, std::pair{8, 6}})
                    b->Args({static_cast<std::int64_t>(kernel), twoPass, threads, busy});
    })
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

// The paragraph's sentences, each followed by 1.3 s of silence: every sentence ends its utterance
// by silence and the next one starts 0.1 s after that, while the second pass of the one before runs.
const std::vector<float>& spacedSentences() {
    static const std::vector<float> samples = [] {
        std::vector<float> out;
        std::string text = testing::minuteParagraph;
        std::size_t index = 0;
        for (std::size_t from = 0; from < text.size();) {
            std::size_t end = text.find(". ", from);
            end = end == std::string::npos ? text.size() : end + 1;
            const auto wav = testing::spokenWav(text.substr(from, end - from), "native-sentence-" + std::to_string(index++));
            if (!wav) return std::vector<float>();
            const auto spoken = spawn(ThreadPool::shared().executor(), readSpeechFile(wav->string())).get();
            out.insert(out.end(), spoken.begin(), spoken.end());
            out.insert(out.end(), 20800, 0.0f);
            from = end + 1;
        }
        return out;
    }();
    return samples;
}

double median(std::vector<double> values) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// When each utterance's first partial and its final event came, against the moment its audio was due.
struct Latencies {
    std::vector<double> firstPartial, final;
};

Async<Latencies> timed(Mailbox<ASREvent> events, std::chrono::steady_clock::time_point began) {
    std::map<std::uint64_t, bool> partialSeen;
    Latencies latencies;
    while (auto event = co_await events.next()) {
        const double now = seconds(std::chrono::steady_clock::now() - began);
        if (!event->isFinal && !partialSeen[event->segment]) {
            partialSeen[event->segment] = true;
            latencies.firstPartial.push_back(now - static_cast<double>(event->range.start) / sampleRate);
        }
        if (event->isFinal) latencies.final.push_back(now - static_cast<double>(event->range.end) / sampleRate);
    }
    co_return latencies;
}

// The session at the pace of live audio (0.1 s blocks, each pushed when its last sample is due) on
// 2 threads over sentences apart by 1.3 s, the second pass off and on. A push that waits makes the
// later blocks late, as a live source's would be. Counters, in seconds: first_partial (from an
// utterance's first sample, pre-roll included, to its first partial event) and final (from the
// utterance's end, the silence that ended it included, to its final event), median and max.
void NativeSessionLatency(benchmark::State& state) {
    const bool twoPass = state.range(0) != 0;
    if (!SpeechDetector::shippedModel()) return state.SkipWithError("the voice detector's network file is missing: run scripts/setup");
    auto audio = spacedSentences();
    if (audio.empty()) return state.SkipWithError("espeak-ng is not installed");
    if (const char* text = std::getenv("TAVIK_SESSION_BENCH_SECONDS"))
        if (const long limit = std::strtol(text, nullptr, 10); limit > 0)
            audio.resize(std::min(audio.size(), static_cast<std::size_t>(limit) * sampleRate));
    Registry& registry = Registry::of(Kernel::fastest);
    TavikNemotron::setComputeThreads(2);
    Latencies latencies;
    for (auto _ : state) {
        const auto& factory = twoPass ? registry.twoPass : registry.plain;
        auto session = factory->make(ASRSpec(1, 1, "en-US", TavikServices::RecognitionBackend::onDevice, 0));
        spawn(ThreadPool::shared().executor(), session->prepare()).get();
        const auto began = std::chrono::steady_clock::now();
        auto reader = spawn(ThreadPool::shared().executor(), timed(session->events(), began));
        for (std::size_t at = 0; at < audio.size(); at += pushBlock) {
            const auto end = std::min(audio.size(), at + pushBlock);
            std::this_thread::sleep_until(began + std::chrono::microseconds(end * 1000000 / sampleRate));
            std::vector<float> block(audio.begin() + static_cast<std::ptrdiff_t>(at), audio.begin() + static_cast<std::ptrdiff_t>(end));
            spawn(ThreadPool::shared().executor(), session->push(std::move(block))).get();
        }
        spawn(ThreadPool::shared().executor(), session->finish(true)).get();
        latencies = reader.get();
    }
    state.counters["first_partial_median_s"] = median(latencies.firstPartial);
    state.counters["first_partial_max_s"] = latencies.firstPartial.empty() ? 0 : *std::max_element(latencies.firstPartial.begin(), latencies.firstPartial.end());
    state.counters["final_median_s"] = median(latencies.final);
    state.counters["final_max_s"] = latencies.final.empty() ? 0 : *std::max_element(latencies.final.begin(), latencies.final.end());
    state.counters["utterances"] = static_cast<double>(latencies.final.size());
    state.counters["audio_s"] = static_cast<double>(audio.size()) / sampleRate;
    state.SetLabel(twoPass ? "second pass" : "one pass");
}

BENCHMARK(NativeSessionLatency)->ArgName("two_pass")->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

} // namespace
} // namespace TavikOnDevice
