/*
 * Checks how the default preferences are fitted to the speech models and translation pairs a
 * computer has installed. Each test describes a computer, turns it into a fake speech system and a
 * fake translator, and compares the fitted preferences with the expected ones. The second test
 * adds a settings store, to show when the fitted values are written and how they fill the gaps in
 * a document that is already stored.
 */
#include "preferences/FirstRunDefaults.hpp"

#include <gtest/gtest.h>

#include "speech/FakeSpeech.h"
#include "translation/FakeSystemTranslator.h"

using namespace TavikDesktop;
using tavik::platform::FakeSystemTranslator;
using tavik::platform::MemorySettingsStore;
using tavik::platform::TranslationPairStatus;
using tavik::platform::speech::AssetStatus;
using tavik::platform::speech::FakeSpeechSystem;

namespace {

const AppPreferences factoryDefaults = AppPreferences::defaults("/models");

// What a computer offers. Pairs run from source to target, so the reverse direction has to be
// listed separately. Packaged pairs are reported as supported, which means available but not
// installed, and fitting must not choose them.
struct Computer {
    std::map<std::string, AssetStatus> recogniser;
    std::vector<std::pair<std::string, std::string>> installedPairs;
    std::vector<std::pair<std::string, std::string>> packagedPairs;
};

// The preferences that fitting may change; translation is compared by its spelling, such as
// "apple" or "none".
struct Fitted {
    std::string locale;
    std::vector<std::string> candidates;
    std::string translation;
    std::string target;
};

std::shared_ptr<FakeSpeechSystem> speechOf(const Computer& computer) {
    auto speech = std::make_shared<FakeSpeechSystem>();
    speech->statuses = computer.recogniser;
    return speech;
}

std::shared_ptr<FakeSystemTranslator> translatorOf(const Computer& computer) {
    auto translator = FakeSystemTranslator::make();
    for (const auto& [from, to] : computer.installedPairs) translator->setStatus(from, to, TranslationPairStatus::installed);
    for (const auto& [from, to] : computer.packagedPairs) translator->setStatus(from, to, TranslationPairStatus::supported);
    return translator;
}

TEST(FirstRunDefaultsTest, DefaultsKeepWhatThisComputerCanRun) {
    // The table below relies on these defaults, so the test stops here if they change.
    ASSERT_EQ(factoryDefaults.configuration.candidates, (std::vector<std::string>{"en-US", "zh-CN"}));
    ASSERT_EQ(factoryDefaults.configuration.target, "zh-CN");
    struct Case {
        const char* name;
        Computer computer;
        Fitted expected;
    };
    // With one installed model there is nothing to choose between, so the candidates become empty
    // and the locale is fixed to that model. In the second case zh-CN is merely packaged, so the
    // target moves to an installed one: French wins although Spanish is listed first here, because
    // the default order decides. In the fourth case the installed pair starts from zh-CN, which is
    // no use to en-US, so translation is turned off and the target stays as it was.
    const Case cases[] = {
        {"everything installed stays as it is",
         {{{"en-US", AssetStatus::installed}, {"zh-CN", AssetStatus::installed}}, {{"en-US", "zh-CN"}}, {}},
         {"en-US", {"en-US", "zh-CN"}, "apple", "zh-CN"}},
        {"one recogniser model: a fixed language, and the first installed target in the default order",
         {{{"en-US", AssetStatus::installed}, {"zh-CN", AssetStatus::supported}},
          {{"en-US", "es-ES"}, {"en-US", "fr-FR"}},
          {{"en-US", "zh-CN"}}},
         {"en-US", {}, "apple", "fr-FR"}},
        {"the only model is the second candidate",
         {{{"en-US", AssetStatus::supported}, {"zh-CN", AssetStatus::installed}}, {{"zh-CN", "en-US"}}, {}},
         {"zh-CN", {}, "apple", "en-US"}},
        {"no installed pair from the recognition language: translation off",
         {{{"en-US", AssetStatus::installed}}, {{"zh-CN", "es-ES"}}, {{"en-US", "zh-CN"}}},
         {"en-US", {}, "none", "zh-CN"}},
        {"no recogniser model at all: the candidates stay",
         {{}, {{"en-US", "zh-CN"}}, {}},
         {"en-US", {"en-US", "zh-CN"}, "apple", "zh-CN"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AppPreferences fitted = fitToInstalled(factoryDefaults, *speechOf(c.computer), *translatorOf(c.computer));
        EXPECT_EQ(fitted.configuration.locale, c.expected.locale);
        EXPECT_EQ(fitted.configuration.candidates, c.expected.candidates);
        EXPECT_EQ(fitted.configuration.translation.spelling(), c.expected.translation);
        EXPECT_EQ(fitted.configuration.target, c.expected.target);
        EXPECT_EQ(fitted.appearance, factoryDefaults.appearance);
    }
}

TEST(FirstRunDefaultsTest, FittedOnceWhenNothingIsStoredAndNeverOverAStoredDocument) {
    // A computer that differs from the defaults in both candidates and target, so fitted values
    // can be told apart from factory ones.
    const Computer englishSpanish{{{"en-US", AssetStatus::installed}}, {{"en-US", "es-ES"}}, {}};
    auto speech = speechOf(englishSpanish);
    auto translator = translatorOf(englishSpanish);
    std::vector<std::string> lines;
    auto diagnostic = [&](const std::string& line) { lines.push_back(line); };

    MemorySettingsStore fresh;
    AppPreferences first = firstRunDefaults(fresh, factoryDefaults, *speech, *translator, diagnostic);
    EXPECT_EQ(first.configuration.candidates, std::vector<std::string>{});
    EXPECT_EQ(first.configuration.target, "es-ES");
    EXPECT_EQ(fresh.data(preferencesKey), writePreferences(first));
    // Loading with the factory defaults as fallback must still give the fitted values: the empty
    // candidate list counts as stored and is not filled in again.
    EXPECT_EQ(PreferencesDocument(fresh, factoryDefaults, diagnostic).load(), first);

    // A stored document keeps every value it has; what it lacks comes fitted, as a new user gets it.
    struct Stored {
        const char* name;
        std::string document;
        AppPreferences loaded;
    };
    // Expected result for the partial document: its own interface language, everything else as
    // fitted.
    AppPreferences chinese = first;
    chinese.appLanguage = AppLanguage::simplifiedChinese;
    const Stored documents[] = {
        {"a whole document", writePreferences(factoryDefaults), factoryDefaults},
        {"a document naming only its interface language", "{\"appLanguage\":\"zh-Hans\"}", chinese},
    };
    for (const auto& d : documents) {
        SCOPED_TRACE(d.name);
        MemorySettingsStore stored;
        stored.set(preferencesKey, d.document);
        const AppPreferences fitted = firstRunDefaults(stored, factoryDefaults, *speech, *translator, diagnostic);
        // The return value is the fitted defaults whatever the store holds; the stored values come
        // in when the document is loaded with these as fallback.
        EXPECT_EQ(fitted, first);
        EXPECT_EQ(PreferencesDocument(stored, fitted, diagnostic).load(), d.loaded);
        EXPECT_EQ(stored.data(preferencesKey), d.document); // never rewritten
        // The single write is the test's own set above.
        EXPECT_EQ(stored.writes(), 1u);
    }
    EXPECT_TRUE(lines.empty());
}

} // namespace
