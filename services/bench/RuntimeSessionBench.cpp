// A ten-minute file through capture session, runtime, engine and an instant recogniser, at full
// speed: blocks per second, and the latency from a recogniser event to the snapshot observer's
// delivery of its caption.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>

#include <benchmark/benchmark.h>

#include "Audio/FileAudioSource.hpp"
#include "Engine/SnapshotObserver.hpp"
#include "InstantClock.hpp"
#include "Runtime/CaptureSession.hpp"
#include "ScriptedRecogniser.hpp"
#include "audio/FakeAudioPort.h"

namespace TavikServices {
namespace {

using Clock = std::chrono::steady_clock;

// Ten minutes at 16 kHz, 9,600,000 samples; with a caption per 16,000 samples that makes 600
// captions.
constexpr std::int64_t fileSamples = 10 * 60 * 16000;
constexpr std::uint64_t captionSamples = 16000;

// Shared by the recogniser script, which notes when a segment was emitted, and the observing
// coroutine, which reports its delivery. They may run on different threads, hence the mutex.
struct Latencies {
    std::mutex mutex;
    std::unordered_map<std::uint64_t, Clock::time_point> emitted; // by segment
    std::vector<double> milliseconds;

    void emit(std::uint64_t segment) {
        std::lock_guard lock(mutex);
        emitted.emplace(segment, Clock::now());
    }
    // A segment with no recorded start is ignored, and a matched one is erased, so each emission
    // gives at most one latency. The caller takes the time before the call, which keeps waiting
    // for the lock out of the figure.
    void delivered(std::uint64_t segment, Clock::time_point at) {
        std::lock_guard lock(mutex);
        auto found = emitted.find(segment);
        if (found == emitted.end()) return;
        milliseconds.push_back(std::chrono::duration<double, std::milli>(at - found->second).count());
        emitted.erase(found);
    }
    double percentile(double p) {
        std::lock_guard lock(mutex);
        if (milliseconds.empty()) return 0;
        std::sort(milliseconds.begin(), milliseconds.end());
        // The rank is rounded down: with 600 latencies, p = 0.95 gives 0.95 · 599 = 569.05 and so
        // index 569.
        return milliseconds[static_cast<std::size_t>(p * static_cast<double>(milliseconds.size() - 1))];
    }
};

// One final caption per second of audio, finalised at once.
testing::RecogniserScript instantRecogniser(const std::shared_ptr<Latencies>& latencies) {
    testing::RecogniserScript script;
    script.generator = [latencies](std::uint64_t before, std::uint64_t after) {
        std::vector<ASREvent> events;
        // Visits each whole second in (before, after]. From 15,000 to 33,000 it yields 16,000 and
        // 32,000, segments 1 and 2; a next call starting at 33,000 goes on with 48,000, so no
        // segment comes twice.
        for (std::uint64_t end = (before / captionSamples + 1) * captionSamples; end <= after; end += captionSamples) {
            const std::uint64_t segment = end / captionSamples;
            // Noted before the events are returned, so the start time is there before the caption
            // can be delivered.
            latencies->emit(segment);
            events.push_back(testing::recognition(segment, segment, {end - captionSamples, end}, "word", true));
            events.push_back(ASREvent::finalizationMark(end, segment));
        }
        return events;
    };
    return script;
}

// Holds the observer by reference, so the observer must outlive this coroutine. The loop ends when
// the snapshot stream does.
Async<void> observe(SnapshotObserver& observer, std::shared_ptr<Latencies> latencies) {
    std::uint64_t seen = 0;
    while (auto snapshot = co_await observer.snapshots().next()) {
        const Clock::time_point at = Clock::now();
        for (const auto& caption : snapshot->captions) {
            // Captions seen in an earlier snapshot are skipped by segment number. This relies on
            // captions coming in rising segment order: a lower one after a higher one would not be
            // counted. Segments start at 1, so 0 means none seen yet.
            if (caption.key.segment > seen && caption.phase != "partial") {
                latencies->delivered(caption.key.segment, at);
                seen = std::max(seen, caption.key.segment);
            }
        }
    }
}

void FileSessionThroughTheEngine(benchmark::State& state) {
    tavik::platform::FakeAudioFile file;
    file.declaredFrames = fileSamples;
    file.interleaved.resize(static_cast<std::size_t>(fileSamples));
    // Restarting the phase every 20,000 samples keeps the argument below 600, where a float still
    // resolves the small steps.
    for (std::int64_t i = 0; i < fileSamples; ++i) file.interleaved[static_cast<std::size_t>(i)] = 0.2f * std::sin(0.03f * static_cast<float>(i % 20000));
    const std::map<std::string, tavik::platform::FakeAudioFile> files{{"talk.wav", file}};

    for (auto _ : state) {
        auto latencies = std::make_shared<Latencies>();
        auto core = std::make_shared<CoreClient>(JSON::parse(R"({"target":null})"));
        EngineRuntime::Options options;
        options.core = core;
        options.factory = std::make_shared<testing::ScriptedRecogniserFactory>(instantRecogniser(latencies));
        auto runtime = EngineRuntime::make(options);
        auto capture = std::make_shared<FileAudioSource>(
            "talk.wav", FileAudioSource::Options{std::make_shared<testing::InstantClock>(), {},
                                                 tavik::platform::fakeAudioFileOpener(files)});
        auto session = CaptureSession::make(runtime, capture, 0);
        SnapshotObserver observer(core, 0);
        // Watching starts before the session, so that the first captions are not missed.
        Task<void> watching = spawn(ThreadPool::shared().executor(), observe(observer, latencies));

        const auto started = Clock::now();
        spawn(ThreadPool::shared().executor(), session->start("en-US", RecognitionBackend::system, {})).get();
        spawn(ThreadPool::shared().executor(), session->wait()).get();
        // Only starting the session and waiting for its end are timed; setup and shutdown stay
        // outside.
        const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
        spawn(ThreadPool::shared().executor(), runtime->finish(true)).get();
        observer.cancel();
        core->close();
        spawn(ThreadPool::shared().executor(), observer.wait()).get();
        // Waits for the coroutine to finish before the observer goes out of scope. After this
        // nothing else touches the latencies, so their count can be read below without the lock.
        watching.get();

        state.SetIterationTime(seconds);
        // Blocks of 1,600 samples, a tenth of a second each, 6,000 for the whole file.
        state.counters["blocks_per_second"] = static_cast<double>(fileSamples / 1600) / seconds;
        state.counters["latency_p50_ms"] = latencies->percentile(0.50);
        state.counters["latency_p95_ms"] = latencies->percentile(0.95);
        state.counters["captions_observed"] = static_cast<double>(latencies->milliseconds.size());
    }
}

// The time comes from SetIterationTime, as UseManualTime asks. The counters are assigned, not
// summed, so with more iterations they would show the last session only.
BENCHMARK(FileSessionThroughTheEngine)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

} // namespace
} // namespace TavikServices
