/*
 * Runs SessionConfiguration::validate() on configurations that depart from the defaults in a few
 * fields and checks the ServiceError it throws. The table test goes through reasonOf(), which
 * turns a thrown error or a normal return into one string to compare with the row's expected
 * reason. The other two tests catch the error themselves, because they compare it with a complete
 * expected error, message and arguments included. One of them also reads
 * modelCompatibilityIssues() directly, to tie its text to the error that validate() throws.
 */
#include "SessionConfiguration.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "Foundation/ServiceError.hpp"

using TavikServices::CaptureSourceKind;
using TavikServices::ServiceError;
using TavikSession::SessionConfiguration;

namespace {

// The reason validation fails with, or "" when it passes.
std::string reasonOf(const SessionConfiguration& configuration) {
    try {
        // Only ServiceError is caught below; another exception type leaves this helper and fails
        // the running test.
        configuration.validate();
        return "";
    } catch (const ServiceError& error) {
        // A non-fatal check, so a wrong code is recorded and the reason is still returned for the
        // caller to compare.
        EXPECT_EQ(error.code(), "configuration");
        // An error without a reason becomes "(none)", since "" already means that validation
        // passed.
        return error.reason().value_or("(none)");
    }
}

// Copies the first count entries of pool. The count must not exceed pool.size(), as the end
// iterator is computed without a check; the rows below take 9 of 11.
std::vector<std::string> locales(std::size_t count, const std::vector<std::string>& pool) {
    return std::vector<std::string>(pool.begin(), pool.begin() + static_cast<std::ptrdiff_t>(count));
}

// The part before the hyphen differs in every entry. Two regions of one language, such as en-US
// and en-GB, would fail with configuration.language_variants instead, and the nine-candidate rows
// would no longer test the count.
const std::vector<std::string> distinctLanguages = {"en-US", "fr-FR", "de-DE", "es-ES", "it-IT", "pt-BR", "ja-JP", "ko-KR", "ru-RU",
                                                    "nl-NL", "sv-SE"};

} // namespace

// Many rows come in pairs around a limit, so that moving the limit breaks one of them: a commit
// delay of 25 passes and 25.5 fails, a probability of 0.999 passes and 1.0 fails. Others repeat
// one change under another backend: nine candidates fail by default but pass on cloud.
TEST(SessionConfigurationValidationTest, FirstBrokenRuleDecidesTheReason) {
    // Ordered comparisons with NaN are false, so a range check written as "below the minimum or
    // above the maximum" would let it through. The two NaN rows hold validation to rejecting it.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        const char* name;
        // std::function lets one row type hold both the lambdas without captures and the two that
        // capture nan.
        std::function<void(SessionConfiguration&)> change;
        std::string reason; // "" passes
    } cases[] = {
        {"defaults", [](auto&) {}, ""},
        {"unknown source", [](auto& c) { c.source = TavikServices::CaptureSourceName("line-in"); }, "configuration.source"},
        {"file without URL", [](auto& c) { c.source = CaptureSourceKind::file; }, "configuration.source"},
        {"file with URL", [](auto& c) { c.source = CaptureSourceKind::file, c.fileURL = "file:///a.wav"; }, ""},
        {"mic with application", [](auto& c) { c.source = CaptureSourceKind::microphone, c.applicationExecutable = "org.a"; }, "configuration.source"},
        {"blank application", [](auto& c) { c.applicationExecutable = " \n\u3000"; }, "configuration.source"},
        {"system with device", [](auto& c) { c.microphoneDeviceID = 3; }, "configuration.source"},
        {"both with device and app", [](auto& c) { c.source = CaptureSourceKind::both, c.microphoneDeviceID = 3, c.applicationExecutable = "org.a"; }, ""},
        {"unknown translation", [](auto& c) { c.translation = TavikServices::TranslationServiceName("deepl"); }, "configuration.backend"},
        {"unknown backend", [](auto& c) { c.backend = TavikServices::RecognitionBackendName("whisper"); }, "configuration.backend"},
        {"blank locale", [](auto& c) { c.locale = " \t"; }, "configuration.languages"},
        {"newline locale is not blank", [](auto& c) { c.locale = "\n"; }, ""},
        {"blank target", [](auto& c) { c.target = ""; }, "configuration.languages"},
        {"no translation, empty target", [](auto& c) { c.translation = TavikServices::TranslationService::none, c.target = ""; }, ""},
        {"duplicate candidate", [](auto& c) { c.candidates = {"en-US", "en-US"}; }, "configuration.languages"},
        {"nine candidates", [](auto& c) { c.candidates = locales(9, distinctLanguages); }, "configuration.languages"},
        {"nine candidates on soniox", [](auto& c) { c.backend = TavikServices::RecognitionBackend::cloud, c.candidates = locales(9, distinctLanguages); }, ""},
        {"regional variants", [](auto& c) { c.candidates = {"en-US", "en-GB"}; }, "configuration.language_variants"},
        {"all languages on device", [](auto& c) { c.backend = TavikServices::RecognitionBackend::onDevice, c.allLanguages = true; }, "configuration.language_scope"},
        {"all languages on soniox", [](auto& c) { c.backend = TavikServices::RecognitionBackend::cloud, c.allLanguages = true; }, ""},
        {"soniox unsupported", [](auto& c) { c.backend = TavikServices::RecognitionBackend::cloud, c.candidates = {"en-US", "xx-XX"}; }, "configuration.soniox_languages"},
        {"soniox same code", [](auto& c) { c.backend = TavikServices::RecognitionBackend::cloud, c.candidates = {"nb-NO", "nn-NO"}; }, "configuration.soniox_languages"},
        {"soniox fixed locale", [](auto& c) { c.backend = TavikServices::RecognitionBackend::cloud, c.candidates = {}, c.locale = "xx"; }, "configuration.soniox_languages"},
        {"chunk 500", [](auto& c) { c.chunkMilliseconds = 500; }, "configuration.buffer"},
        {"chunk 1120", [](auto& c) { c.chunkMilliseconds = 1120; }, ""},
        {"commit delay 25", [](auto& c) { c.commitDelaySeconds = 25; }, ""},
        {"commit delay 25.5", [](auto& c) { c.commitDelaySeconds = 25.5; }, "configuration.buffer"},
        {"commit delay 5.4", [](auto& c) { c.commitDelaySeconds = 5.4, c.historySeconds = 120; }, "configuration.buffer"},
        {"commit delay NaN", [nan](auto& c) { c.commitDelaySeconds = nan; }, "configuration.buffer"},
        {"history 9", [](auto& c) { c.historySeconds = 9; }, "configuration.buffer"},
        {"history 121", [](auto& c) { c.historySeconds = 121; }, "configuration.buffer"},
        {"context 21", [](auto& c) { c.contextSentences = 21; }, "configuration.buffer"},
        {"lid probability 1.0", [](auto& c) { c.lidProbability = 1.0; }, "configuration.buffer"},
        {"lid probability 0.49", [](auto& c) { c.lidProbability = 0.49; }, "configuration.buffer"},
        {"lid probability 0.999", [](auto& c) { c.lidProbability = 0.999; }, ""},
        {"lid probability NaN", [nan](auto& c) { c.lidProbability = nan; }, "configuration.buffer"},
        {"confirmations 1", [](auto& c) { c.lidConfirmations = 1; }, "configuration.buffer"},
        {"confirmations 5", [](auto& c) { c.lidConfirmations = 5; }, "configuration.buffer"},
        {"LID without assistance", [](auto& c) { c.candidates = {"en-US", "yue-HK"}; }, ""},
        {"LID with assistance", [](auto& c) { c.candidates = {"en-US", "yue-HK"}, c.lidAssistance = true; }, "configuration.lid_language"},
    };
    for (const auto& c : cases) {
        // A fresh object for each row keeps one row's change out of the next. The "defaults" row
        // shows that this starting point passes, so a reason in another row comes from that row's
        // change.
        SessionConfiguration configuration;
        c.change(configuration);
        // EXPECT rather than ASSERT lets the loop go on after a mismatch, and the row's name tells
        // which case failed.
        EXPECT_EQ(reasonOf(configuration), c.reason) << c.name;
    }
}

TEST(SessionConfigurationValidationTest, ErrorsCarryTheirMessagesAndArguments) {
    SessionConfiguration chunk;
    chunk.chunkMilliseconds = 500;
    try {
        chunk.validate();
        // Reached only when validate() returns normally. FAIL() then leaves the whole test, so the
        // LID half below does not run.
        FAIL();
    } catch (const ServiceError& error) {
        EXPECT_EQ(error, ServiceError("configuration", "The recognition buffer or language decision settings are invalid", "configuration.buffer"));
    }

    SessionConfiguration lid;
    // The unsupported language stands second, so the argument checked below must name the
    // offending entry and not simply the first one.
    lid.candidates = {"en-US", "zh-HK"};
    // Needed for the error: the table's "LID without assistance" row shows an unsupported LID
    // language passing while this is off.
    lid.lidAssistance = true;
    try {
        lid.validate();
        FAIL();
    } catch (const ServiceError& error) {
        EXPECT_EQ(error, ServiceError("configuration", "Unsupported LID language", "configuration.lid_language",
                                      ServiceError::Arguments{{"language", "zh-HK"}}));
    }
}

TEST(SessionConfigurationValidationTest, OnDeviceModelLanguagesAreCheckedLast) {
    SessionConfiguration nemotron;
    nemotron.backend = TavikServices::RecognitionBackend::onDevice;
    nemotron.candidates = {"sw-KE"};
    // The same string must come back from validate() below, once as the message and once as the
    // "detail" argument.
    EXPECT_EQ(nemotron.modelCompatibilityIssues(), std::vector<std::string>{"Nemotron: sw-KE"});
    try {
        nemotron.validate();
        FAIL();
    } catch (const ServiceError& error) {
        EXPECT_EQ(error, ServiceError("configuration", "Nemotron: sw-KE", "configuration.model_languages",
                                      ServiceError::Arguments{{"detail", "Nemotron: sw-KE"}}));
    }

    SessionConfiguration translator;
    translator.translation = TavikServices::TranslationService::onDevice;
    // With no candidates, the locale and the target are the two places where the language stands,
    // which gives the two mentions expected below.
    translator.candidates = {};
    translator.locale = "xh-ZA";
    translator.target = "xh-ZA";
    // A language that stands twice is named twice.
    EXPECT_EQ(translator.modelCompatibilityIssues(), std::vector<std::string>{"Hy-MT2: xh-ZA, xh-ZA"});
    // Only the recognition backend changes here. The list becomes empty although translation is
    // still onDevice, so the Hy-MT2 entry depends on the backend too.
    translator.backend = TavikServices::RecognitionBackend::cloud;
    EXPECT_TRUE(translator.modelCompatibilityIssues().empty());
}
