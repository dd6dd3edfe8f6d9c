// Cost of translation bookkeeping around the provider: reading a translated reply back into runs,
// and re-translating a growing caption whose earlier sentences come from the sentence cache; and
// the system translator's cost per sentence (the installed English-Spanish pair).

#include <benchmark/benchmark.h>

#include "Async/Async.hpp"
#include "Translation/SentenceTranslation.hpp"
#include "Translation/TranslatedMarkup.hpp"
#include "translation/ApertiumModes.h"
#include "translation/ApertiumProcess.h"
#include "translation/SystemTranslator.h"

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

namespace {

using namespace TavikServices;

// A reply of `sentences` anchored spans, about 60 bytes of text each.
std::string anchoredReply(int spans) {
    std::string html = "<p>";
    for (int i = 0; i < spans; ++i)
        html += "<span id=\"tavik-" + std::to_string(i % 4) + "\">Una frase traducida con &quot;comillas&quot; y m&aacute;s.</span> ";
    return html + "</p>";
}

void BM_TranslatedRuns(benchmark::State& state) {
    const std::string html = anchoredReply(static_cast<int>(state.range(0)));
    const TranslatedMarkup::Anchors anchors{
        {"tavik-0", {0, 100}}, {"tavik-1", {100, 200}}, {"tavik-2", {200, 300}}, {"tavik-3", {300, 400}}};
    for (auto _ : state) benchmark::DoNotOptimize(TranslatedMarkup::translatedRuns(html, anchors));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * html.size()));
}
BENCHMARK(BM_TranslatedRuns)->Arg(4)->Arg(400);

// Answers at once with the text itself.
struct EchoProvider : TranslationProvider {
    using TranslationProvider::translate;
    std::optional<TranslationInput> reusableInput(const TranslationJob& job) const override {
        return TranslationInput{job.text, job.sourceLocale, job.target, {}};
    }
    Async<TranslationResult> translateResult(TranslationJob job, Emit) override { co_return TranslationResult{job.text, {}}; }
    Async<std::string> translate(TranslationJob job) override { co_return job.text; }
};

// A caption of `sentences` sentences translated again: every sentence is a cache hit.
void BM_CaptionRetranslatedFromCache(benchmark::State& state) {
    auto loop = std::make_shared<ManualExecutor>();
    auto sentences = SentenceTranslation::make(std::make_shared<EchoProvider>(), {}, SerialExecutor::over(loop));
    TranslationJob job;
    job.sourceLocale = "en-US";
    job.target = "es-ES";
    for (int i = 0; i < state.range(0); ++i) job.text += "This is sentence number " + std::to_string(i) + ". ";
    auto once = [&] {
        auto task = spawn(loop, sentences->translate(job, {}));
        loop->runUntilIdle();
        return task.result();
    };
    once();
    for (auto _ : state) benchmark::DoNotOptimize(once());
}
BENCHMARK(BM_CaptionRetranslatedFromCache)->Arg(4)->Arg(32);

// Waits for one translation of a system translator session; cancels it after `cancelAfter` when
// that is set, and then does not wait for it.
bool translateWith(tavik::platform::TranslatorSession& session, const std::string& text,
                   std::optional<std::chrono::milliseconds> cancelAfter = std::nullopt) {
    namespace platform = tavik::platform;
    auto state = std::make_shared<std::pair<std::mutex, std::condition_variable>>();
    auto outcome = std::make_shared<std::optional<bool>>();
    auto cancel = session.translate(text, [state, outcome](std::string, std::optional<platform::TranslationFailure> f) {
        std::lock_guard lock(state->first);
        *outcome = !f;
        state->second.notify_all();
    });
    if (cancelAfter) {
        std::this_thread::sleep_for(*cancelAfter);
        cancel();
        return true;
    }
    std::unique_lock lock(state->first);
    state->second.wait(lock, [&] { return outcome->has_value(); });
    return **outcome;
}

const std::string installedMode = "/usr/share/apertium/modes/eng-spa.mode";

std::string installedPipeline() {
    std::ifstream in(installedMode);
    std::string text((std::istreambuf_iterator<char>(in)), {});
    text.erase(text.find_last_not_of('\n') + 1);
    return text;
}

// A session of the installed English-Spanish pair: the long-lived pipeline, or with `perSentence`
// the mode's programs once per sentence (a last program that cannot flush at a NUL makes the
// session fall back to that).
struct SystemTranslatorSession {
    explicit SystemTranslatorSession(bool perSentence) {
        folder = (std::filesystem::temp_directory_path() / "tavik-bench-modes-XXXXXX").string();
        if (::mkdtemp(folder.data()) == nullptr) return;
        std::filesystem::create_directories(std::filesystem::path(folder) / "modes");
        std::ofstream(std::filesystem::path(folder) / "modes" / "eng-spa.mode") << installedPipeline() << " | cat\n";
        tavik::platform::ApertiumOptions options;
        if (perSentence) options.dataDirectory = folder;
        session = tavik::platform::makeApertiumTranslator(options)->makeSession("en-US", "es-ES");
    }
    ~SystemTranslatorSession() {
        session.reset();
        std::filesystem::remove_all(folder);
    }
    std::string folder;
    std::shared_ptr<tavik::platform::TranslatorSession> session;
};

// One sentence through the system translator: Arg(0) runs the mode's programs per sentence,
// Arg(1) the session's long-lived pipeline (each answer checked to be its sentence's own), Arg(2)
// the pipeline for a sentence that follows a cancelled one (as a new partial cancels the
// translation of the last). BM_SystemTranslatorSentenceUnchecked beside it is the same pipeline
// without the session and its checks.
void BM_SystemTranslatorSentence(benchmark::State& state) {
    SystemTranslatorSession translator(state.range(0) == 0);
    if (!translator.session) return state.SkipWithError("apertium-eng-spa is not installed");
    translateWith(*translator.session, "Warm up."); // the pipeline's first sentence loads its dictionaries
    int i = 0;
    for (auto _ : state) {
        if (state.range(0) == 2) {
            state.PauseTiming();
            translateWith(*translator.session, "The meeting starts at ten, sentence " + std::to_string(++i) + ".",
                          std::chrono::milliseconds(2));
            state.ResumeTiming();
        }
        if (!translateWith(*translator.session, "The meeting starts at ten and ends at noon, sentence " + std::to_string(++i) + ".")) {
            state.SkipWithError("translation failed");
            break;
        }
    }
}
BENCHMARK(BM_SystemTranslatorSentence)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->UseRealTime();

// The installed pair's programs driven bare through the same process driver: each sentence ended
// by a NUL and its answer read up to the next one, with no framing, no check of the answer and no
// watch on the programs.
void BM_SystemTranslatorSentenceUnchecked(benchmark::State& state) {
    namespace apertium = tavik::platform::apertium;
    auto parsed = apertium::parsePipeline(installedPipeline(), "-n", "");
    if (parsed.stages.empty()) return state.SkipWithError("apertium-eng-spa is not installed");
    for (auto& argv : parsed.stages) {
        argv.insert(argv.begin() + 1, std::string(apertium::nullFlushOption(argv[0]).value_or("-z")));
        argv[0] = "/usr/bin/" + argv[0];
    }
    apertium::ProgramGroup programs(parsed.stages);
    if (programs.start()) return state.SkipWithError("the pipeline did not start");
    auto exchange = [&](const std::string& text) {
        std::string answer;
        return programs.exchange(text + "\n" + '\0', false, '\0', apertium::Clock::now() + std::chrono::seconds(10), 1 << 20,
                                 answer) == apertium::ProgramGroup::Read::answered;
    };
    exchange("Warm up.");
    int i = 0;
    for (auto _ : state) {
        if (!exchange("The meeting starts at ten and ends at noon, sentence " + std::to_string(++i) + ".")) {
            state.SkipWithError("translation failed");
            break;
        }
    }
}
BENCHMARK(BM_SystemTranslatorSentenceUnchecked)->Unit(benchmark::kMillisecond)->UseRealTime();

// The first translation of a session whose first sentences were cancelled, one every 100 ms, as
// growing partials cancel each other at the start of speech: from the first request to the answer.
void BM_SystemTranslatorFirstTranslation(benchmark::State& state) {
    constexpr int runs = 5;
    const int cancelled = static_cast<int>(state.range(0));
    std::vector<std::unique_ptr<SystemTranslatorSession>> translators;
    for (int i = 0; i < runs; ++i) translators.push_back(std::make_unique<SystemTranslatorSession>(false));
    if (!translators.front()->session) return state.SkipWithError("apertium-eng-spa is not installed");
    int run = 0;
    for (auto _ : state) {
        auto& session = *translators.at(static_cast<std::size_t>(run++))->session;
        std::string text = "Good";
        for (int i = 0; i < cancelled; ++i) {
            translateWith(session, text, std::chrono::milliseconds(100));
            text += " morning everyone";
        }
        if (!translateWith(session, text + ".")) {
            state.SkipWithError("translation failed");
            break;
        }
    }
}
BENCHMARK(BM_SystemTranslatorFirstTranslation)->Arg(0)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

} // namespace
