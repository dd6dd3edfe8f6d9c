/*
 * Tests SystemOnlyFactory on top of a fake speech service, then the defaults of recognition
 * events, auxiliary capability names and translation providers. The fake service logs each asset
 * request and hands out fake sessions that keep the spec and options they were given, so a test
 * can see exactly what the factory passed on. Coroutines run on a manual executor through the
 * fixture's run(), which hands back their result or lets their exception out.
 */
#include "Async/Executors.hpp"
#include "Contracts/SystemOnlyFactory.hpp"
#include "Contracts/SessionContracts.hpp"
#include "ServiceTestSupport.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

using namespace TavikServices;
using TavikServices::testing::serviceErrorOf;

namespace {

// Does no recognition: its coroutines finish at once. events() returns the mailbox from the
// options, so the capacity a test reads is the one the factory chose.
struct FakeSession : ASRSession {
    FakeSession(ASRSpec spec, SystemSpeechSessionOptions options) : spec(std::move(spec)), options(std::move(options)) {}
    const Mailbox<ASREvent>& events() const noexcept override { return options.events; }
    Async<void> prepare() override { co_return; }
    Async<void> push(std::vector<float>) override { co_return; }
    Async<void> finish(bool) override { co_return; }
    ASRSpec spec;
    SystemSpeechSessionOptions options;
};

struct FakeSpeech : SystemSpeech {
    std::vector<std::string> prepared;
    std::vector<bool> downloads;
    std::string failOn;
    Async<void> prepareAssets(std::string locale, bool allowDownload) override {
        // The call is logged before the failure is thrown, so a failing locale still appears in
        // prepared.
        prepared.push_back(locale);
        downloads.push_back(allowDownload);
        if (locale == failOn) throw ServiceError("unsupported_locale", "Locale is not supported");
        co_return;
    }
    std::shared_ptr<ASRSession> makeSession(const ASRSpec& spec, SystemSpeechSessionOptions options) override {
        return std::make_shared<FakeSession>(spec, std::move(options));
    }
};

struct ContractsFixture : ::testing::Test {
    std::shared_ptr<ManualExecutor> loop = std::make_shared<ManualExecutor>();
    std::shared_ptr<FakeSpeech> speech = std::make_shared<FakeSpeech>();

    template <class T>
    T run(Async<T> operation) {
        return TavikServices::testing::runUntilIdle(loop, std::move(operation));
    }
};

} // namespace

TEST_F(ContractsFixture, SystemOnlyFactoryPreparesDistinctLocalesInOrder) {
    SystemOnlyFactory factory(true, false, speech);
    // zh-CN is given first and twice, yet en-US is prepared first and zh-CN once: the list is
    // sorted and stripped of duplicates.
    run(factory.prepare(RecognitionBackend::system, {"zh-CN", "en-US", "zh-CN"}));
    EXPECT_EQ(speech->prepared, (std::vector<std::string>{"en-US", "zh-CN"}));
    EXPECT_EQ(speech->downloads, (std::vector<bool>{true, true}));

    speech->prepared.clear();
    // Sorted, the next list is de-DE, en-US, fr-FR, so the failing locale comes first although it
    // was given second.
    speech->failOn = "de-DE";
    EXPECT_EQ(serviceErrorOf([&] { run(factory.prepare(RecognitionBackend::system, {"fr-FR", "de-DE", "en-US"})); }).code(),
              "unsupported_locale");
    EXPECT_EQ(speech->prepared, (std::vector<std::string>{"de-DE"})); // stops at the first failure
}

TEST_F(ContractsFixture, SystemOnlyFactoryRefusesOtherBackends) {
    SystemOnlyFactory factory(false, true, speech);
    // make() and prepare() refuse with the same code but different messages. Both name the backend
    // by its stored spelling, in the text and as an argument.
    EXPECT_EQ(serviceErrorOf([&] { factory.make(ASRSpec(1, 2, "en-US", RecognitionBackend::cloud, 0)); }),
              ServiceError("backend_unavailable", "This build has no adapter for soniox", std::nullopt,
                           ServiceError::Arguments{{"backend", "soniox"}}));
    EXPECT_EQ(serviceErrorOf([&] { run(factory.prepare(RecognitionBackend::cloud, {"en-US"})); }),
              ServiceError("backend_unavailable", "No adapter for soniox", std::nullopt,
                           ServiceError::Arguments{{"backend", "soniox"}}));
    // The refusal must come before the speech service is touched.
    EXPECT_TRUE(speech->prepared.empty());
}

TEST_F(ContractsFixture, SystemOnlyFactoryMakesSystemSpeechSessions) {
    SystemOnlyFactory factory(true, true, speech);
    ASRSpec spec(3, 7, "ja-JP", RecognitionBackend::system, 16000);
    // The cast reaches the fake's recorded fields and gives null if the factory returned some
    // other session type.
    auto session = std::dynamic_pointer_cast<FakeSession>(factory.make(spec));
    ASSERT_TRUE(session);
    EXPECT_EQ(session->spec, spec);
    EXPECT_EQ(session->events().capacity(), 128);
    EXPECT_EQ(session->options.analyzerInputCapacity, 16);
    EXPECT_FALSE(session->options.allowDownload); // assets come from prepare()
    EXPECT_TRUE(session->options.configuration.fastResults);
    EXPECT_TRUE(session->options.configuration.volatileResults);
    EXPECT_TRUE(session->options.configuration.confidence);

    // A factory without a speech service can be built; the error comes when a session is asked
    // for.
    SystemOnlyFactory without(false, false, nullptr);
    EXPECT_EQ(serviceErrorOf([&] { without.make(spec); }).code(), "speech_unavailable");
}

TEST(ContractsTest, ASREventInitialisers) {
    // The short constructor leaves the optional fields unset and both flags false.
    ASREvent result(4, 9, SampleRange{100, 200}, "hello", true, {TimedText{"hello", SampleRange{100, 200}}});
    EXPECT_TRUE(result.speakers.empty());
    EXPECT_FALSE(result.confirmedBytes || result.language || result.confidence || result.finalizedThrough ||
                 result.skippedAudio);
    EXPECT_FALSE(result.utteranceEnd || result.translationBoundaryOnly);

    // Skipped audio carries its range twice, as the event's range and as skippedAudio, and has no
    // text or words.
    ASREvent skipped = ASREvent::skipped(SampleRange{1600, 3200}, 5);
    EXPECT_EQ(skipped.range, (SampleRange{1600, 3200}));
    EXPECT_EQ(skipped.skippedAudio, (SampleRange{1600, 3200}));
    EXPECT_EQ(skipped.sequence, 5u);
    EXPECT_EQ(skipped.segment, 0u);
    EXPECT_FALSE(skipped.confirmedBytes || skipped.language || skipped.confidence || skipped.finalizedThrough);
    EXPECT_TRUE(skipped.text.empty() && skipped.words.empty() && skipped.confidenceRuns.empty());

    // A finalization mark holds a position, not a stretch of audio, so its range stays empty at 0.
    ASREvent mark = ASREvent::finalizationMark(48000, 6);
    EXPECT_EQ(mark.finalizedThrough, 48000u);
    EXPECT_EQ(mark.range, (SampleRange{0, 0}));
    EXPECT_FALSE(mark.skippedAudio);
}

TEST(ContractsTest, AuxiliaryCapabilityRawValues) {
    EXPECT_EQ(auxiliaryCapability("language_detection"), AuxiliaryCapability::languageDetection);
    EXPECT_EQ(auxiliaryCapability("diarization"), AuxiliaryCapability::diarization);
    // The raw value has an underscore; the enumerator's own spelling is not accepted.
    EXPECT_EQ(auxiliaryCapability("languageDetection"), std::nullopt);
    EXPECT_EQ(rawValue(AuxiliaryCapability::languageDetection), "language_detection");
}

TEST_F(ContractsFixture, TranslationProviderDefaults) {
    // Overrides just the single-argument translate(), so the other calls below reach the base
    // class defaults. The using line keeps the base overloads visible, which the override would
    // otherwise hide.
    struct Minimal : TranslationProvider {
        using TranslationProvider::translate;
        Async<std::string> translate(TranslationJob job) override { co_return "[" + job.text + "]"; }
    };
    Minimal provider;
    TranslationJob job;
    job.text = "hola";
    EXPECT_FALSE(provider.reusableInput(job));
    int emitted = 0;
    // The default wraps the translated text in a result with no runs and does not call the emit
    // callback.
    TranslationResult result = run(provider.translateResult(job, [&](std::string) -> Async<void> {
        ++emitted;
        co_return;
    }));
    EXPECT_EQ(result.text, "[hola]");
    EXPECT_TRUE(result.runs.empty());
    EXPECT_EQ(emitted, 0);
}
