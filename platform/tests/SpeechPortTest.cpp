/*
 * Checks the speech and language ports: which recognition models count as installed, how an
 * analyzer reports results, errors and cancellation, and how text is split and its language
 * guessed. The model rules run against placeholder files in a temporary folder. The analyzer tests
 * need a real English model and skip themselves without it. Analyzers answer through callbacks, so
 * those tests wait on a promise before they look at what the callbacks stored.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>

#include "language/NaturalLanguage.h"
#include "speech/SpeechRecognition.h"
#include "test_support/TemporaryFolder.hpp"

using namespace tavik::platform;

namespace {

// Writes the given model files under `root`.
void writeModelFiles(const std::filesystem::path& root, const std::vector<std::string>& files) {
    for (const auto& file : files) {
        // An ofstream does not make missing folders, so they come first.
        std::filesystem::create_directories((root / file).parent_path());
        std::ofstream(root / file) << "x";
    }
}

} // namespace

TEST(SpeechPortTest, PocketSphinxLocalesAreInstalledOnlyWithEveryModelFile) {
    // English has all three parts: acoustic model, language model and dictionary. French lacks
    // only its dictionary, which is enough to make it unusable.
    const std::vector<std::string> complete{"en-us/en-us/mdef", "en-us/en-us.lm.bin", "en-us/cmudict-en-us.dict",
                                            "fr-fr/fr-fr/mdef", "fr-fr/fr-fr.lm.bin"};
    const tavik::test_support::TemporaryFolder root("tavik-models");
    writeModelFiles(root.path(), complete);
    auto system = speech::makePocketSphinxSystem(root.path().string());
    EXPECT_TRUE(system->available());
    // The files hold just "x", so the status must come from their presence and not from loading
    // them.
    EXPECT_EQ(system->status("en-US"), speech::AssetStatus::installed);
    EXPECT_EQ(system->status("fr-FR"), speech::AssetStatus::supported); // no dictionary
    EXPECT_EQ(system->status("xx-XX"), speech::AssetStatus::unsupported);
    EXPECT_TRUE(system->bestFormat("en-US").has_value());
    EXPECT_FALSE(system->bestFormat("fr-FR").has_value());
    EXPECT_FALSE(system->installationRequest("fr-FR")); // models come with the distribution
    EXPECT_THROW(system->openAnalyzer("fr-FR", {}), speech::SpeechError);

    struct Case {
        const char* identifier;
        std::optional<std::string> locale;
    };
    // Case and separator do not matter, and a bare language gets its one region: "EN" gives
    // "en-US". Another region is not replaced, so "en-GB" finds nothing. "zh" resolves although no
    // Chinese model was written, so support does not depend on installed files.
    const Case cases[] = {{"en-US", "en-US"}, {"en_us", "en-US"}, {"EN", "en-US"}, {"zh", "zh-CN"},
                          {"en-GB", std::nullopt}, {"", std::nullopt}, {"klingon", std::nullopt}};
    for (const auto& c : cases) EXPECT_EQ(system->supportedLocale(c.identifier), c.locale) << c.identifier;
}

TEST(SpeechPortTest, DebianEnglishModelIsInstalled) {
    auto system = speech::systemSpeech();
    if (system->status("en-US") != speech::AssetStatus::installed) GTEST_SKIP() << "pocketsphinx-en-us is not installed";
    auto analyzer = system->openAnalyzer("en-US", {});
    // Silence gives no result; the end of input closes nothing.
    std::vector<speech::TranscriptResult> seen;
    std::exception_ptr failure;
    std::promise<void> finished;
    analyzer->analyze(std::vector<std::int16_t>(16000, 0), [&](auto results, auto error) { seen = results, failure = error; });
    analyzer->finalize([&](auto results, auto error) {
        // Appends, so that a result the first callback stored for the silence is not lost.
        seen.insert(seen.end(), results.begin(), results.end());
        if (error) failure = error;
        finished.set_value();
    });
    // The callbacks may run on another thread; seen and failure are read only once the last one
    // has finished.
    finished.get_future().wait();
    EXPECT_FALSE(failure);
    EXPECT_TRUE(seen.empty());
    // Work given after cancel() ends at once with the cancellation error.
    analyzer->cancel();
    // failure is read right after this call, so a cancelled analyzer must call back before
    // analyze() returns.
    analyzer->analyze({1, 2, 3}, [&](auto, auto error) { failure = error; });
    EXPECT_THROW(std::rethrow_exception(failure), speech::AnalysisCancelled);
}

// A language probe opens a recogniser per candidate at once, beside the source's own: models load
// on several threads together.
TEST(SpeechPortTest, AnalyzersOpenedOnSeveralThreadsAtOnceAllWork) {
    auto system = speech::systemSpeech();
    if (system->status("en-US") != speech::AssetStatus::installed) GTEST_SKIP() << "pocketsphinx-en-us is not installed";
    for (int round = 0; round < 3; ++round) {
        std::promise<void> go;
        // Holds all six threads until go is set, so that their models load at about the same time.
        // Each thread gets its own copy of the shared future.
        std::shared_future<void> started = go.get_future().share();
        std::vector<std::future<bool>> opened;
        for (int thread = 0; thread < 6; ++thread) {
            opened.push_back(std::async(std::launch::async, [&, started] {
                started.wait();
                auto analyzer = system->openAnalyzer("en-US", {});
                std::promise<bool> finished;
                analyzer->finalize([&](auto, auto error) { finished.set_value(!error); });
                // Blocks until the callback has run, since it uses the local promise and the
                // analyzer must live until then.
                return finished.get_future().get();
            }));
        }
        go.set_value();
        // get() also rethrows what openAnalyzer() threw on that thread, so a failed load fails the
        // test.
        for (auto& one : opened) EXPECT_TRUE(one.get());
    }
}

TEST(SpeechPortTest, TextSegmentation) {
    using language::TextRange;
    // Ranges leave out their end, and the space after a sentence belongs to it: "One two. " is 0
    // to 9, and "Three four." runs from 9 to 20.
    EXPECT_EQ(language::sentences("One two. Three four."), (std::vector<TextRange>{{0, 9}, {9, 20}}));
    // Punctuation and spaces fall between the ranges: the comma at 2 and the space at 3 belong to
    // no word.
    EXPECT_EQ(language::words("Hi, you there!"), (std::vector<TextRange>{{0, 2}, {4, 7}, {8, 13}}));
    EXPECT_EQ(language::graphemes("e\xCC\x81x").size(), 2u); // e + combining acute is one character
    // The digit, space, hyphen and exclamation mark go; the two-byte é stays whole.
    EXPECT_EQ(language::letters("a1 b-\xC3\xA9!"), "ab\xC3\xA9");
    EXPECT_TRUE(language::sentences("").empty());
}

TEST(SpeechPortTest, LanguageHypothesesOfText) {
    auto identifier = language::systemLanguageIdentifier();
    EXPECT_EQ(identifier->dominantLanguage("the weather is very nice today and we are going to the park"), "en");
    EXPECT_EQ(identifier->dominantLanguage("le temps est très beau aujourd'hui et nous allons au parc"), "fr");
    auto hypotheses = identifier->hypotheses("the weather is very nice today and we are going to the park", 8);
    ASSERT_FALSE(hypotheses.empty());
    EXPECT_GT(hypotheses.front().probability, 0.5);
    EXPECT_TRUE(identifier->hypotheses("", 8).empty());
}
