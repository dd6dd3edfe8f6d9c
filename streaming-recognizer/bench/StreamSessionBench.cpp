// The streaming session end to end at full size: log-mel features of the whole buffer, cached
// encoder chunks of 560 ms, the language prompt and greedy decoding, over ten seconds of audio fed
// in 560 ms pieces, on 8 and 2 threads. Reports the real-time factor (compute time / audio time),
// the weights' size and the process's peak resident memory.
//
// Weights are random, made at start-up; nothing is read from disk.

#include <chrono>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include <ATen/Parallel.h>
#include <benchmark/benchmark.h>
#include <c10/core/InferenceMode.h>
#include <sys/resource.h>

#include "NemotronASRModel.hpp"
#include "NemotronASRStreamSession.hpp"
#include "Network/NemotronASRNetwork.hpp"

namespace TavikNemotron {
namespace {

constexpr std::size_t sampleRate = 16000;
constexpr std::size_t seconds = 10;
constexpr std::size_t piece = 8960; // 560 ms

std::shared_ptr<NemotronASRModel> fullSizeModel() {
    static const std::shared_ptr<NemotronASRModel> model = [] {
        NemotronASRConfig config;
        config.decoder = {640, 2, 1024, true};
        config.joint.jointHidden = 640;
        config.joint.activation = "relu";
        config.joint.encoderHidden = 1024;
        config.joint.predHidden = 640;
        config.joint.numClasses = 1024;
        for (int i = 0; i < 1024; ++i) config.vocabulary.push_back("\xE2\x96\x81w" + std::to_string(i));
        config.hasPromptConditioning = true;
        config.prompt.promptDictionary = {{"en-US", 0}};
        config.defaultLanguage = "en-US";
        config.maxSymbols = 10;
        auto made = NemotronASRModel::make(config);
        c10::InferenceMode inference;
        randomizeParameters(made->network().parameters(), 1);
        return made;
    }();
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

void BM_StreamSession560ms(benchmark::State& state) {
    at::set_num_threads(static_cast<int>(state.range(0)));
    const auto model = fullSizeModel();
    const std::vector<float> audio = speechLikeAudio();
    double computed = 0;
    for (auto _ : state) {
        c10::InferenceMode inference;
        const auto began = std::chrono::steady_clock::now();
        auto session = model->makeStreamSession("en-US", 560);
        for (std::size_t at = 0; at < audio.size(); at += piece)
            benchmark::DoNotOptimize(session->step(std::span(audio).subspan(at, std::min(piece, audio.size() - at))));
        benchmark::DoNotOptimize(session->finish());
        computed += std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    }
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    state.counters["rtf"] = computed / (static_cast<double>(state.iterations()) * seconds);
    state.counters["weights_MiB"] = static_cast<double>(model->parameterBytes()) / 1048576.0;
    state.counters["peak_rss_MiB"] = static_cast<double>(usage.ru_maxrss) / 1024.0;
}
BENCHMARK(BM_StreamSession560ms)->Arg(8)->Arg(2)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

} // namespace
} // namespace TavikNemotron
