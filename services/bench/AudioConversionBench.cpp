// Conversion throughput of device audio (48 kHz stereo) to 16 kHz mono blocks, against real time.

#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

#include "Audio/PCMConverter.hpp"
#include "Audio/RealtimeFloatRing.hpp"

namespace {

using namespace TavikServices;

// The ingress path per callback: mix the stereo frames down into the ring, then read them back
// in steps of 4,096 and convert to 16 kHz.
void BM_StereoFortyEightToSixteenMono(benchmark::State& state) {
    constexpr double rate = 48000;
    constexpr std::ptrdiff_t frames = 512;
    std::vector<float> interleaved(frames * 2);
    for (std::ptrdiff_t i = 0; i < frames; ++i) {
        interleaved[2 * i] = static_cast<float>(std::sin(i * 0.0576));
        interleaved[2 * i + 1] = static_cast<float>(std::sin(i * 0.031));
    }
    RealtimeFloatRing ring(static_cast<std::ptrdiff_t>(2 * rate));
    PCMConverter converter(PCMFormat{PCMSampleFormat::float32, rate, 1, false}, canonicalFormat());
    std::size_t produced = 0;
    std::int64_t deviceFrames = 0;
    for (auto _ : state) {
        for (int callback = 0; callback < 8; ++callback) {
            ring.write(frames, [&](std::ptrdiff_t i) { return (interleaved[2 * i] + interleaved[2 * i + 1]) / 2.0f; });
        }
        deviceFrames += 8 * frames;
        auto samples = ring.read(4096);
        auto buffer = std::make_shared<PCMBuffer>(converter.input(), static_cast<std::uint32_t>(samples.size()));
        std::copy(samples.begin(), samples.end(), buffer->floatChannelData(0));
        buffer->setFrameLength(static_cast<std::uint32_t>(samples.size()));
        for (auto& out : converter.convert(buffer, false)) produced += out->frameLength();
        benchmark::DoNotOptimize(produced);
    }
    // Seconds of audio converted per second of work.
    state.counters["x_realtime"] =
        benchmark::Counter(static_cast<double>(deviceFrames) / rate, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_StereoFortyEightToSixteenMono);

// The file path: a 4,096-frame non-interleaved stereo buffer converted (mixing and resampling).
void BM_FileBufferStereoFortyEight(benchmark::State& state) {
    constexpr double rate = 48000;
    PCMFormat stereo{PCMSampleFormat::float32, rate, 2, false};
    PCMConverter converter(stereo, canonicalFormat());
    auto buffer = std::make_shared<PCMBuffer>(stereo, 4096);
    for (std::uint32_t c = 0; c < 2; ++c) {
        for (int i = 0; i < 4096; ++i) buffer->floatChannelData(c)[i] = static_cast<float>(std::sin(i * 0.05 + c));
    }
    buffer->setFrameLength(4096);
    std::int64_t deviceFrames = 0;
    for (auto _ : state) {
        auto out = converter.convert(buffer, false);
        benchmark::DoNotOptimize(out);
        deviceFrames += 4096;
    }
    state.counters["x_realtime"] =
        benchmark::Counter(static_cast<double>(deviceFrames) / rate, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_FileBufferStereoFortyEight);

} // namespace
