// The speech detector's network on one core: real-time factor (processing time / audio time).

#include <benchmark/benchmark.h>

#include <cmath>

#include "Vad/SpeechDetector.hpp"

namespace {

void SpeechDetectorRealTimeFactor(benchmark::State& state) {
    const auto model = TavikOnDevice::SpeechDetector::shippedModel();
    if (!model) {
        state.SkipWithError("the voice detector's network file is missing: run scripts/setup");
        return;
    }
    auto network = TavikOnDevice::torchVoiceActivityLoader()(*model);
    // Ten seconds of a tone with noise.
    std::vector<float> audio(160'000);
    for (std::size_t i = 0; i < audio.size(); ++i)
        audio[i] = 0.2f * std::sin(static_cast<float>(i) * 0.05f) + 0.01f * static_cast<float>((i * 7919) % 101) / 101.0f;
    // The same state object goes into every evaluate call, within a pass and from one pass to the
    // next, so no pass starts from a fresh one.
    tavik::platform::VoiceActivityState carried;
    for (auto _ : state) {
        // Only whole chunks are evaluated: 312 of them cover 159744 samples, and the last 256 are
        // left out.
        for (std::size_t at = 0; at + 512 <= audio.size(); at += 512) {
            const std::span<const float, 512> chunk(audio.data() + at, 512);
            benchmark::DoNotOptimize(network->evaluate(chunk, carried));
        }
    }
    // The inverted rate is elapsed seconds divided by audio seconds: 100 iterations that take 5 s
    // report 5 / 1000 = 0.005. UseRealTime below makes the elapsed part wall time.
    state.counters["real_time_factor"] =
        benchmark::Counter(10.0 * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(SpeechDetectorRealTimeFactor)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
