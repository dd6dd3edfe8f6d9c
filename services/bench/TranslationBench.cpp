// Cost of translation bookkeeping around the provider: reading a translated reply back into runs,
// and re-translating a growing caption whose earlier sentences come from the sentence cache; and
// the system translator's cost per sentence (the installed English-Spanish pair).

#include <benchmark/benchmark.h>

#include "Async/Async.hpp"
#include "Translation/SentenceTranslation.hpp"
#include "Translation/TranslatedMarkup.hpp"
#include "translation/SystemTranslator.h"

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>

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

// One sentence through the system translator: Arg(0) runs the apertium command per sentence (an
// empty mode file makes the session fall back to it), Arg(1) the session's long-lived pipeline.
void BM_SystemTranslatorSentence(benchmark::State& state) {
    namespace platform = tavik::platform;
    std::string folder = (std::filesystem::temp_directory_path() / "tavik-bench-modes-XXXXXX").string();
    if (::mkdtemp(folder.data()) == nullptr) return state.SkipWithError("no temporary folder");
    std::ofstream(std::filesystem::path(folder) / "eng-spa.mode") << "";
    platform::ApertiumOptions options;
    if (state.range(0) == 0) options.modesDirectory = folder;
    auto session = platform::makeApertiumTranslator(options)->makeSession("en-US", "es-ES");
    if (!session) {
        std::filesystem::remove_all(folder);
        return state.SkipWithError("apertium-eng-spa is not installed");
    }
    auto translate = [&](const std::string& text) {
        std::mutex mutex;
        std::condition_variable signal;
        bool done = false;
        std::optional<platform::TranslationFailure> failure;
        session->translate(text, [&](std::string, std::optional<platform::TranslationFailure> f) {
            std::lock_guard lock(mutex);
            failure = std::move(f);
            done = true;
            signal.notify_all();
        });
        std::unique_lock lock(mutex);
        signal.wait(lock, [&] { return done; });
        return !failure;
    };
    translate("Warm up."); // the pipeline's first sentence loads its dictionaries
    int i = 0;
    for (auto _ : state) {
        if (!translate("The meeting starts at ten and ends at noon, sentence " + std::to_string(++i) + ".")) {
            state.SkipWithError("translation failed");
            break;
        }
    }
    session.reset();
    std::filesystem::remove_all(folder);
}
BENCHMARK(BM_SystemTranslatorSentence)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
