// The system recogniser (pocketsphinx) on a minute of espeak-ng speech (generated at run time): real-time factor of a whole
// session (wall time over audio time, pushed as fast as it is taken), and how long a stop without
// drain takes while the recogniser is busy, how much resident memory language probes leave behind,
// and what one language probe of two candidates costs in time and memory, with a new recogniser
// per candidate and probe, and with the recognisers a session's selector keeps.

#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <unistd.h>

#include "SpeechTestSupport.hpp"
#include "SystemSpeech/ProbeRecognisers.hpp"
#include "SystemSpeech/SystemLanguageSelector.hpp"
#include "SystemSpeech/SystemSpeechSession.hpp"
#include "SystemSpeech/SpeechFile.hpp"

using namespace TavikServices;

namespace {

const std::vector<float>& minuteOfSpeech() {
    static const std::vector<float> samples = [] {
        auto wav = testing::spokenWav(testing::minuteParagraph, "minute");
        std::vector<float> out;
        if (wav) out = spawn(ThreadPool::shared().executor(), readSpeechFile(wav->string())).get();
        return out;
    }();
    return samples;
}

Async<void> drain(Mailbox<ASREvent> events) {
    try {
        for (;;) {
            auto event = co_await events.next();
            if (!event) break;
        }
    } catch (...) {
    }
}

Async<void> pushAll(std::shared_ptr<SystemSpeechSession> session, const std::vector<float>* samples) {
    for (std::size_t at = 0; at < samples->size(); at += 16000) {
        std::vector<float> chunk(samples->begin() + static_cast<std::ptrdiff_t>(at),
                                 samples->begin() + static_cast<std::ptrdiff_t>(std::min(samples->size(), at + 16000)));
        co_await session->push(std::move(chunk));
    }
}

std::shared_ptr<SystemSpeechSession> preparedSession() {
    auto session = std::make_shared<SystemSpeechSession>(ASRSpec(0, 0, "en-US", RecognitionBackend::system, 0), false,
                                                        SystemSpeechConfiguration{false, true, true});
    spawn(ThreadPool::shared().executor(), session->prepare()).get();
    return session;
}

void BM_SystemSpeechRealTimeFactor(benchmark::State& state) {
    const auto& samples = minuteOfSpeech();
    if (samples.empty()) return state.SkipWithError("espeak-ng is not installed");
    double seconds = 0;
    for (auto _ : state) {
        auto session = preparedSession();
        auto start = std::chrono::steady_clock::now();
        auto reader = spawn(ThreadPool::shared().executor(), drain(session->events()));
        spawn(ThreadPool::shared().executor(), pushAll(session, &samples)).get();
        spawn(ThreadPool::shared().executor(), session->finish(true)).get();
        reader.get();
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    state.counters["audio_s"] = static_cast<double>(samples.size()) / 16000;
    state.counters["rtf"] = seconds / static_cast<double>(state.iterations()) / (static_cast<double>(samples.size()) / 16000);
}
BENCHMARK(BM_SystemSpeechRealTimeFactor)->Unit(benchmark::kSecond)->Iterations(2)->UseRealTime();

void BM_SystemSpeechStopWhileDecoding(benchmark::State& state) {
    const auto& samples = minuteOfSpeech();
    if (samples.empty()) return state.SkipWithError("espeak-ng is not installed");
    double worst = 0;
    for (auto _ : state) {
        auto session = preparedSession();
        auto reader = spawn(ThreadPool::shared().executor(), drain(session->events()));
        // Sixteen seconds of audio queue up behind the one being decoded.
        std::vector<float> head(samples.begin(), samples.begin() + 20 * 16000);
        spawn(ThreadPool::shared().executor(), pushAll(session, &head)).get();
        auto start = std::chrono::steady_clock::now();
        spawn(ThreadPool::shared().executor(), session->finish(false)).get();
        double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        state.SetIterationTime(took);
        worst = std::max(worst, took);
        reader.get();
    }
    state.counters["worst_ms"] = worst * 1000;
}
BENCHMARK(BM_SystemSpeechStopWhileDecoding)->Unit(benchmark::kMillisecond)->Iterations(5)->UseManualTime();

double residentMegabytes() {
    std::ifstream statm("/proc/self/statm");
    double pages = 0, resident = 0;
    statm >> pages >> resident;
    return resident * static_cast<double>(sysconf(_SC_PAGESIZE)) / 1e6;
}

// Language probes as a session runs them: beside the source's recogniser, one short-lived session
// after another, each loading its model, hearing four seconds and closing. What stays resident
// after the probes, over what stayed after the first.
void BM_SystemSpeechProbesResidentGrowth(benchmark::State& state) {
    const auto& samples = minuteOfSpeech();
    if (samples.empty()) return state.SkipWithError("espeak-ng is not installed");
    const std::vector<float> probeAudio(samples.begin(), samples.begin() + 4 * 16000);
    auto source = preparedSession();
    auto sourceReader = spawn(ThreadPool::shared().executor(), drain(source->events()));
    double afterFirst = 0, afterAll = 0;
    for (auto _ : state) {
        for (std::int64_t probe = 0; probe < state.range(0); ++probe) {
            auto session = preparedSession();
            auto reader = spawn(ThreadPool::shared().executor(), drain(session->events()));
            spawn(ThreadPool::shared().executor(), pushAll(session, &probeAudio)).get();
            spawn(ThreadPool::shared().executor(), session->finish(true)).get();
            reader.get();
            session.reset();
            // The analyzer's thread frees the decoder just after the session ends.
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            if (probe == 0) afterFirst = residentMegabytes();
        }
        afterAll = residentMegabytes();
    }
    spawn(ThreadPool::shared().executor(), source->finish(false)).get();
    sourceReader.get();
    state.counters["rss_after_first_MB"] = afterFirst;
    state.counters["rss_growth_MB"] = afterAll - afterFirst;
}
BENCHMARK(BM_SystemSpeechProbesResidentGrowth)->Arg(12)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

// The peak resident memory of the process so far.
double peakMegabytes() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.starts_with("VmHWM:")) return std::stod(line.substr(6)) * 1024 / 1e6;
    return 0;
}

// Two candidate locales: the installed English model as "en-us" and again as "es-es".
struct TwoModels {
    TwoModels() {
        const std::filesystem::path installed = "/usr/share/pocketsphinx/model/en-us";
        if (!std::filesystem::exists(installed / "en-us.lm.bin")) return;
        std::filesystem::create_directories(root / "es-es");
        std::filesystem::create_directory_symlink(installed, root / "en-us");
        std::filesystem::create_directory_symlink(installed / "en-us", root / "es-es" / "es-es");
        std::filesystem::create_symlink(installed / "en-us.lm.bin", root / "es-es" / "es-es.lm.bin");
        std::filesystem::create_symlink(installed / "cmudict-en-us.dict", root / "es-es" / "es-es.dict");
        ready = true;
    }
    ~TwoModels() { std::filesystem::remove_all(root); }
    std::filesystem::path root = std::filesystem::temp_directory_path() / ("tavik-bench-models-" + std::to_string(::getpid()));
    bool ready = false;
};

// A session's language probes beside its live recogniser: twelve probes of four seconds, each
// recognised in two candidate locales at once through the selector. Arg 0: a new recogniser per
// candidate and probe (each loads its model); arg 1: the recognisers the selector keeps. Run each
// arg on its own (--benchmark_filter=.../0$ and .../1$) for a peak of its own.
void BM_LanguageProbe(benchmark::State& state) {
    const auto& samples = minuteOfSpeech();
    if (samples.empty()) return state.SkipWithError("espeak-ng is not installed");
    TwoModels models;
    if (!models.ready) return state.SkipWithError("pocketsphinx-en-us is not installed");
    auto speech = tavik::platform::speech::makePocketSphinxSystem(models.root.string());
    ProbeSessionMaker make;
    if (state.range(0) == 0) {
        make = [speech](const ASRSpec& spec, SystemSpeechObserver) -> std::shared_ptr<ASRSession> {
            SystemSpeechEnvironment environment;
            environment.speech = speech;
            return std::make_shared<SystemSpeechSession>(spec, false, SystemSpeechConfiguration{true, true, true},
                                                         SystemSpeechObserver(), environment);
        };
    } else {
        SystemSpeechEnvironment environment;
        make = probeSessions(ProbeRecognisers::over(speech), environment);
    }
    // The product's deadline would cut a slow probe short; here every probe runs to its end.
    auto selector = std::make_shared<SystemLanguageSelector>(make, std::chrono::seconds(120), LanguageProbeOwner::shared());
    auto source = preparedSession();
    auto sourceReader = spawn(ThreadPool::shared().executor(), drain(source->events()));
    const double before = residentMegabytes();
    double seconds = 0, first = 0;
    std::int64_t probes = 0;
    for (auto _ : state) {
        for (std::int64_t probe = 0; probe < 12; ++probe) {
            LanguageSelectionRequest request;
            request.range = SampleRange{static_cast<std::uint64_t>(probe) * 64000, static_cast<std::uint64_t>(probe) * 64000 + 64000};
            request.candidates = {"en-US", "es-ES"};
            request.samples.assign(samples.begin() + static_cast<std::ptrdiff_t>(probe * 64000 % (samples.size() - 64000)),
                                   samples.begin() + static_cast<std::ptrdiff_t>(probe * 64000 % (samples.size() - 64000) + 64000));
            const auto start = std::chrono::steady_clock::now();
            spawn(ThreadPool::shared().executor(), [selector, request] { return selector->select(request); }).get();
            const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            if (probe == 0) first = took;
            else seconds += took;
            ++probes;
        }
    }
    const double after = residentMegabytes();
    spawn(ThreadPool::shared().executor(), source->finish(false)).get();
    sourceReader.get();
    state.counters["first_probe_s"] = first;
    state.counters["probe_s"] = seconds / static_cast<double>(probes - 1);
    state.counters["rss_growth_MB"] = after - before;
    state.counters["peak_MB"] = peakMegabytes();
}
BENCHMARK(BM_LanguageProbe)->Arg(0)->Arg(1)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

} // namespace
