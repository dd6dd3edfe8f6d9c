/*
 * Checks how a SystemTranslationProvider turns translation jobs into calls on a system translator,
 * and which ServiceError each refusal becomes. All but the last test use a fake translator on a
 * hand-driven loop: a test sets pair statuses or failures on the fake, runs a job through the
 * provider, then compares the text, the error and the fake's counters. Where a job must stay in
 * flight, the test spawns it and steps the loop itself, so the order of spawn, loop run and
 * release or cancel matters. The last test runs the machine's Apertium on real threads through
 * SentenceTranslation.
 */
#include "Async/Async.hpp"
#include "Translation/SystemTranslationProvider.hpp"
#include "Translation/SentenceTranslation.hpp"
#include "ServiceTestSupport.hpp"
#include "translation/FakeSystemTranslator.h"

#include <gtest/gtest.h>


using namespace TavikServices;
using TavikServices::testing::serviceErrorOf;
using tavik::platform::FakeSystemTranslator;
using tavik::platform::TranslationPairStatus;

namespace {

// The id and finalRequest are the same for every job, so results differ just by locales, text and
// the state of the translator.
TranslationJob job(std::string source, std::string target, std::string text) {
    TranslationJob j;
    j.id = 4;
    j.sourceLocale = std::move(source);
    j.target = std::move(target);
    j.text = std::move(text);
    j.finalRequest = true;
    return j;
}

// GoogleTest builds a new fixture for each test, so the fake's counters start afresh. The provider
// is built from loop and system, so it must stay declared after them.
struct SystemTranslatorFixture : ::testing::Test {
    std::shared_ptr<ManualExecutor> loop = std::make_shared<ManualExecutor>();
    std::shared_ptr<FakeSystemTranslator> system = FakeSystemTranslator::make();
    std::shared_ptr<SystemTranslationProvider> provider = SystemTranslationProvider::make(system, SerialExecutor::over(loop));

    // Three statuses are covered: es-ES and fr-FR are installed, de-DE is supported but not
    // installed, and a pair never set here, such as en-US to ja-JP, comes back as unsupported.
    SystemTranslatorFixture() {
        system->setStatus("en-US", "es-ES", TranslationPairStatus::installed);
        system->setStatus("en-US", "fr-FR", TranslationPairStatus::installed);
        system->setStatus("en-US", "de-DE", TranslationPairStatus::supported);
    }
    // Suits operations that can end without outside help. Tests that hold a translation use spawn
    // and step the loop, because they must act while it is waiting.
    template <class T>
    T run(Async<T> operation) {
        return TavikServices::testing::runUntilIdle(loop, std::move(operation));
    }
};

} // namespace

TEST_F(SystemTranslatorFixture, TranslatesInstalledPairsAndReusesTheSession) {
    // The fake shifts letters by thirteen places, so Hello becomes Uryyb; the spaces around the
    // text must survive.
    EXPECT_EQ(run(provider->translate(job("en-US", "es-ES", " Hello "))), " Uryyb ");
    EXPECT_EQ(run(provider->translate(job("en-US", "es-ES", "Bye"))), "Olr");
    EXPECT_EQ(system->sessionsMade(), 1u);
    run(provider->translate(job("en-US", "fr-FR", "x")));
    run(provider->translate(job("en-US", "es-ES", "y")));
    // One session is kept at a time: Spanish makes the first, French replaces it, and going back
    // to Spanish makes the third.
    EXPECT_EQ(system->sessionsMade(), 3u);

    TranslationResult result = run(provider->translateResult(job("en-US", "es-ES", "abc"), {}));
    EXPECT_EQ(result.text, "nop");
    EXPECT_TRUE(result.runs.empty());
    EXPECT_EQ(provider->reusableInput(job("en-US", "es-ES", "abc")), (TranslationInput{"abc", "en-US", "es-ES", {}}));
}

// en-US and en-GB differ by region alone, so the text comes back unchanged, with neither a status
// query nor a session.
TEST_F(SystemTranslatorFixture, SameLanguageReturnsTheTextWithoutAskingTheSystem) {
    EXPECT_EQ(run(provider->translate(job("en-US", "en-GB", "Colour"))), "Colour");
    EXPECT_EQ(system->statusQueries(), 0u);
    EXPECT_EQ(system->sessionsMade(), 0u);
}

// Both failures share one message, so callers tell them apart by the code and the status argument.
// The zero session count shows that the status is checked before a session is made.
TEST_F(SystemTranslatorFixture, PairsThatAreNotInstalledFail) {
    const std::string message = "Apertium has no installed pair for these languages; install the pair's package with the "
                                "system's package manager";
    EXPECT_EQ(serviceErrorOf([&] { run(provider->translate(job("en-US", "de-DE", "x"))); }),
              ServiceError("translation_assets_missing", message, std::nullopt,
                           ServiceError::Arguments{{"source", "en-US"}, {"target", "de-DE"}, {"status", "supported"}}));
    EXPECT_EQ(serviceErrorOf([&] { run(provider->translate(job("en-US", "ja-JP", "x"))); }),
              ServiceError("translation_unsupported", message, std::nullopt,
                           ServiceError::Arguments{{"source", "en-US"}, {"target", "ja-JP"}, {"status", "unsupported"}}));
    EXPECT_EQ(system->sessionsMade(), 0u);
}

TEST_F(SystemTranslatorFixture, SessionAndTranslationFailures) {
    system->refuseSessions(true);
    EXPECT_EQ(serviceErrorOf([&] { run(provider->translate(job("en-US", "es-ES", "x"))); }),
              ServiceError("translation_session", "Cannot start Apertium"));
    system->refuseSessions(false);
    EXPECT_EQ(run(provider->translate(job("en-US", "es-ES", "x"))), "k"); // the pair is tried again

    // The injected failure applies to one translation: the same job succeeds right after it, so a
    // failed job does not leave the provider busy.
    system->failNextTranslation({"translation_process", "The system translator failed"});
    EXPECT_EQ(serviceErrorOf([&] { run(provider->translate(job("en-US", "es-ES", "x"))); }),
              ServiceError("translation_process", "The system translator failed"));
    EXPECT_EQ(run(provider->translate(job("en-US", "es-ES", "x"))), "k");

    // What the failure's sentence shows reaches the session's issue.
    const ServiceError::Arguments named{{"program", "apertium-tagger"}, {"detail", "what(): locale name not valid"}};
    system->failNextTranslation({"translation_program_stopped", "apertium-tagger stopped", named});
    EXPECT_EQ(serviceErrorOf([&] { run(provider->translate(job("en-US", "es-ES", "x"))); }),
              ServiceError("translation_program_stopped", "apertium-tagger stopped", std::nullopt, named));
}

TEST_F(SystemTranslatorFixture, SecondCallWhileWaitingIsBusy) {
    system->holdTranslations(true);
    auto first = spawn(loop, provider->translate(job("en-US", "es-ES", "abc")));
    // The first job must reach the fake and be held there before the second starts, or there would
    // be no active request to collide with.
    loop->runUntilIdle();
    auto second = spawn(loop, provider->translate(job("en-US", "es-ES", "def")));
    loop->runUntilIdle();
    EXPECT_EQ(serviceErrorOf([&] { second.result(); }),
              ServiceError("translation_busy", "Apertium already has an active request"));
    // The refused second call must not disturb the first, which still ends with its own text.
    system->release();
    loop->runUntilIdle();
    EXPECT_EQ(first.result(), "nop");
}

TEST_F(SystemTranslatorFixture, CancellationStopsTheTranslationInFlight) {
    system->holdTranslations(true);
    auto task = spawn(loop, provider->translate(job("en-US", "es-ES", "abc")));
    loop->runUntilIdle();
    // Proves the translation is really in flight; otherwise the zero count after the cancel would
    // show nothing.
    ASSERT_EQ(system->heldCount(), 1u);
    task.cancel();
    loop->runUntilIdle();
    EXPECT_EQ(system->heldCount(), 0u);
    EXPECT_THROW(task.result(), TaskCancelled);
    // With holding off, the same job completes, so cancelling also cleared the provider's active
    // request.
    system->holdTranslations(false);
    EXPECT_EQ(run(provider->translate(job("en-US", "es-ES", "abc"))), "nop");
}

TEST_F(SystemTranslatorFixture, AvailabilityAndValidation) {
    // zh-TW and zh-Hant count as the same language without a query, while zh-CN to zh-TW below is
    // a real pair whose status is asked for.
    EXPECT_EQ(run(SystemTranslationProvider::availability(system, "zh-TW", "zh-Hant")), PairAvailability::same);
    EXPECT_EQ(system->statusQueries(), 0u);
    system->setStatus("zh-CN", "zh-TW", TranslationPairStatus::supported);
    EXPECT_EQ(run(SystemTranslationProvider::availability(system, "zh-CN", "zh-TW")), PairAvailability::supported);
    EXPECT_EQ(run(SystemTranslationProvider::availability(system, "en-US", "es-ES")), PairAvailability::installed);
    EXPECT_EQ(run(SystemTranslationProvider::availability(system, "en-US", "ja-JP")), PairAvailability::unsupported);

    // An empty source list passes. In the next call en-US has an installed pair and es-MX shares
    // the target's language, so neither source raises an error.
    run(SystemTranslationProvider::validateAvailability(system, {}, "es-ES"));
    run(SystemTranslationProvider::validateAvailability(system, {"en-US", "es-MX"}, "es-ES"));
    system->setStatus("ja-JP", "en-GB", TranslationPairStatus::supported);
    const std::size_t before = system->statusQueries();
    EXPECT_EQ(serviceErrorOf([&] { run(SystemTranslationProvider::validateAvailability(system, {"en-US", "ja-JP"}, "en-GB")); }),
              ServiceError("translation_assets_missing", "Prepare the language pair in Model Hub", std::nullopt,
                           ServiceError::Arguments{{"source", "ja-JP"}, {"target", "en-GB"}}));
    EXPECT_EQ(system->statusQueries(), before + 1); // en-US was the target's own language
    // ja-JP is still merely supported here, which alone would give translation_assets_missing; the
    // error is instead the one for ko, whose pair was never set.
    EXPECT_EQ(serviceErrorOf([&] { run(SystemTranslationProvider::validateAvailability(system, {"ko", "ja-JP"}, "en-GB")); }),
              ServiceError("translation_unsupported", "Prepare the language pair in Model Hub", std::nullopt,
                           ServiceError::Arguments{{"source", "ko"}, {"target", "en-GB"}}));
}

TEST_F(SystemTranslatorFixture, SupportedLocalesAndStrategy) {
    // The result is sorted, and the repeated en is kept rather than merged.
    system->setLanguages({"es", "ca", "en", "pt-BR", "en"});
    EXPECT_EQ(run(SystemTranslationProvider::supportedLocales(system)),
              (std::vector<std::string>{"ca", "en", "en", "es", "pt-BR"}));
    // The two numbers are compared as a pair: 26, 3 falls short of low_latency and 26, 4 reaches
    // it, while 27, 0 does too although its second number is smaller.
    EXPECT_EQ(SystemTranslationProvider::strategyName(26, 3), "system_default");
    EXPECT_EQ(SystemTranslationProvider::strategyName(26, 4), "low_latency");
    EXPECT_EQ(SystemTranslationProvider::strategyName(27, 0), "low_latency");
    EXPECT_EQ(SystemTranslationProvider::strategyName(), "system_default");
}

// The machine's translator, through the sentence translator as a session uses it.
TEST(SystemTranslationRealTest, TranslatesEnglishToSpanishWithTheMachinesTranslator) {
    // Needs Apertium with an installed English to Spanish pair on the machine running the test.
    auto provider = SystemTranslationProvider::make(tavik::platform::makeApertiumTranslator());
    auto sentences = SentenceTranslation::make(provider);
    TranslationResult result =
        spawn(ThreadPool::shared().executor(), sentences->translate(job("en-US", "es-ES", "Good morning. How are you?"), {}))
            .get();
    // The literal is split because a hex escape takes in every hex digit that follows, so the
    // letter a would otherwise become part of the escape.
    EXPECT_NE(result.text.find("Buenos d\xC3\xAD" "as."), std::string::npos) << result.text;
    EXPECT_NE(result.text.find("C\xC3\xB3mo"), std::string::npos) << result.text;
    EXPECT_EQ(result.runs.size(), 3u); // two sentences and the space between them
}
