#include "preferences/AppPreferences.hpp"
#include "preferences/PreferencesDocument.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "Records/RecordCoding.hpp"
#include "settings/SettingsStore.h"

using namespace TavikDesktop;
using TavikServices::JSON;
using TavikServices::JsonError;
using tavik::platform::MemorySettingsStore;

namespace {

const AppPreferences defaultPreferences = AppPreferences::defaults("/models");

std::string configurationText() { return TavikServices::toJsonText(TavikSession::SessionConfiguration{}); }

// A document with the default configuration, the given appearance members and any extra members.
std::string document(std::string_view appearance, std::string_view extra = "") {
    return "{\"configuration\":" + configurationText() + ",\"appearance\":{" + std::string(appearance) + "},\"cachePath\":\"/c\"" +
           (extra.empty() ? "" : "," + std::string(extra)) + "}";
}

AppPreferences read(std::string_view text) { return readPreferences(JSON::parse(text), defaultPreferences); }

const char* const remembered =
    "{\"automaticCandidates\":[\"en-US\"],\"automaticLocale\":\"en-US\",\"fixedLocale\":\"fr-FR\",\"translationService\":\"google\"}";

} // namespace

TEST(PreferencesTest, MinimalDocumentReadsWithDefaults) {
    AppPreferences p = read(document(""));
    EXPECT_EQ(p.appearance, CaptionAppearance{});
    EXPECT_EQ(p.cachePath, "/c");
    EXPECT_EQ(p.remembered, std::nullopt);
    EXPECT_EQ(p.microphoneUID, std::nullopt);
    EXPECT_TRUE(p.recognitionProfiles.empty());
    EXPECT_EQ(p.appLanguage, AppLanguage::automatic);
}

TEST(PreferencesTest, AppearanceValuesAreClampedOrReplaced) {
    struct Case {
        std::string member;
        std::function<bool(const CaptionAppearance&)> check;
    } cases[] = {
        {"\"historyLimit\":0", [](auto& a) { return a.historyLimit == 1; }},
        {"\"historyLimit\":-3", [](auto& a) { return a.historyLimit == 1; }},
        {"\"historyLimit\":200", [](auto& a) { return a.historyLimit == 200; }},
        {"\"historyLimit\":500", [](auto& a) { return a.historyLimit == 200; }},
        {"\"historyLimit\":1e30", [](auto& a) { return a.historyLimit == 16; }},
        {"\"historyLimit\":null", [](auto& a) { return a.historyLimit == 16; }},
        {"\"originalFontSize\":8", [](auto& a) { return a.originalFontSize == 12.0; }},
        {"\"originalFontSize\":100", [](auto& a) { return a.originalFontSize == 48.0; }},
        {"\"translationFontSize\":30", [](auto& a) { return a.translationFontSize == 30.0 && !a.originalFontSize; }},
        {"\"lingerSeconds\":4", [](auto& a) { return a.lingerSeconds == 5; }},
        {"\"lingerSeconds\":0", [](auto& a) { return a.lingerSeconds == 0; }},
        {"\"lingerSeconds\":3", [](auto& a) { return a.lingerSeconds == 3; }},
        {"\"lingerSeconds\":8", [](auto& a) { return a.lingerSeconds == 8; }},
        {"\"lingerSeconds\":8.5", [](auto& a) { return a.lingerSeconds == 5; }},
        {"\"lineSpacing\":\"airy\"", [](auto& a) { return a.lineSpacing == "standard"; }},
        {"\"lineSpacing\":\"relaxed\"", [](auto& a) { return a.lineSpacing == "relaxed"; }},
        {"\"mode\":\"karaoke\"", [](auto& a) { return a.mode == "karaoke"; }},
        {"\"opacity\":1.0", [](auto& a) { return a.opacity == 1.0; }},
    };
    for (const auto& c : cases) EXPECT_TRUE(c.check(read(document(c.member)).appearance)) << c.member;
}

TEST(PreferencesTest, BadRequiredMembersRejectTheWholeDocument) {
    const std::string rejected[] = {
        "{\"configuration\":" + configurationText() + ",\"appearance\":[],\"cachePath\":\"/c\"}",
        "{\"configuration\":" + configurationText() + ",\"appearance\":{},\"cachePath\":3}",
        "{\"configuration\":{\"backend\":3},\"appearance\":{},\"cachePath\":\"/c\"}",
        "[]",
    };
    for (const auto& text : rejected) EXPECT_THROW(read(text), JsonError) << text;
}

// A document that lacks a whole member takes the defaults' for it and keeps what it has.
TEST(PreferencesTest, AMissingMemberTakesTheDefaults) {
    AppPreferences defaults = AppPreferences::defaults("/defaults");
    defaults.configuration.locale = "fr-FR";
    defaults.configuration.candidates.clear();
    defaults.appearance.historyLimit = 40;
    struct Case {
        std::string text;
        std::function<bool(const AppPreferences&)> check;
    };
    const Case cases[] = {
        {"{\"appLanguage\":\"zh-Hans\"}",
         [&](const AppPreferences& p) {
             return p.configuration == defaults.configuration && p.appearance == defaults.appearance &&
                    p.cachePath == "/defaults" && p.appLanguage == AppLanguage::simplifiedChinese;
         }},
        {"{\"configuration\":" + configurationText() + ",\"appearance\":null,\"cachePath\":\"/c\"}",
         [&](const AppPreferences& p) { return p.appearance == defaults.appearance && p.cachePath == "/c"; }},
        {"{\"appearance\":{\"historyLimit\":3},\"cachePath\":\"/c\"}",
         [&](const AppPreferences& p) { return p.configuration == defaults.configuration && p.appearance.historyLimit == 3; }},
        {"{\"configuration\":" + configurationText() + ",\"appearance\":{}}",
         [&](const AppPreferences& p) { return p.cachePath == "/defaults" && !(p.configuration == defaults.configuration); }},
    };
    for (const auto& c : cases) EXPECT_TRUE(c.check(readPreferences(TavikServices::JSON::parse(c.text), defaults))) << c.text;
}

// An optional member, a profile or an appearance value that cannot be read is dropped alone, and
// each drop is described; everything else the user set is kept.
TEST(PreferencesTest, BadOptionalMembersAreDroppedAlone) {
    const std::string profile = std::string("{\"locale\":\"fr-FR\",\"candidates\":[],\"allLanguages\":false,\"diarization\":true,") +
                                "\"remembered\":" + remembered + "}";
    const std::string profileWithout = "{\"locale\":\"en-US\",\"candidates\":[],\"allLanguages\":false,\"diarization\":false}";
    const std::string rememberedWithout = "{\"automaticCandidates\":[],\"automaticLocale\":\"en-US\",\"translationService\":\"apple\"}";
    const std::string kept = "\"appLanguage\":\"zh-Hans\"";
    struct Case {
        std::string appearance;
        std::string extra;
        std::string droppedName; // named by the one description
        std::function<bool(const AppPreferences&)> check;
    } cases[] = {
        {"\"historyLimit\":\"16\",\"opacity\":0.3", "", "historyLimit",
         [](auto& p) { return p.appearance.historyLimit == 16 && p.appearance.opacity == 0.3; }},
        {"\"historyLimit\":16.5", "", "historyLimit", [](auto& p) { return p.appearance.historyLimit == 16; }},
        {"\"opacity\":\"high\",\"historyLimit\":40", "", "opacity",
         [](auto& p) { return p.appearance.opacity == 0.65 && p.appearance.historyLimit == 40; }},
        {"", "\"recognitionProfiles\":{\"soniox\":" + profileWithout + ",\"apple-speech\":" + profile + "}", "soniox",
         [](auto& p) { return p.recognitionProfiles.size() == 1 && p.recognitionProfiles.at("apple-speech").locale == "fr-FR"; }},
        {"", "\"recognitionProfiles\":[]", "recognitionProfiles", [](auto& p) { return p.recognitionProfiles.empty(); }},
        {"", "\"remembered\":" + rememberedWithout, "remembered", [](auto& p) { return !p.remembered; }},
        {"", "\"remembered\":7", "remembered", [](auto& p) { return !p.remembered; }},
        {"\"mode\":\"original\"", "\"microphoneUID\":7", "microphoneUID",
         [](auto& p) { return !p.microphoneUID && p.appearance.mode == "original"; }},
    };
    for (const auto& c : cases) {
        const std::string text = document(c.appearance, c.extra.empty() ? kept : c.extra + "," + kept);
        std::vector<std::string> dropped;
        AppPreferences p = readPreferences(JSON::parse(text), defaultPreferences, &dropped);
        EXPECT_TRUE(c.check(p)) << text;
        EXPECT_EQ(p.cachePath, "/c") << text;
        EXPECT_EQ(p.appLanguage, AppLanguage::simplifiedChinese) << text;
        ASSERT_EQ(dropped.size(), 1u) << text;
        EXPECT_NE(dropped[0].find(c.droppedName), std::string::npos) << dropped[0];
    }

    std::vector<std::string> none;
    AppPreferences accepted = readPreferences(JSON::parse(document("", std::string("\"remembered\":") + remembered)), defaultPreferences, &none);
    EXPECT_EQ(accepted.remembered->applicationExecutable, std::nullopt);
    EXPECT_EQ(accepted.remembered->fixedLocale, "fr-FR");
    EXPECT_TRUE(none.empty());
}

TEST(PreferencesTest, AppLanguageNeverRejects) {
    struct Case {
        const char* value;
        AppLanguage expected;
    } cases[] = {{"\"en\"", AppLanguage::english}, {"\"zh-Hans\"", AppLanguage::simplifiedChinese},
                 {"\"klingon\"", AppLanguage::automatic}, {"3", AppLanguage::automatic}, {"null", AppLanguage::automatic}};
    for (const auto& c : cases) EXPECT_EQ(read(document("", std::string("\"appLanguage\":") + c.value)).appLanguage, c.expected) << c.value;
}

TEST(PreferencesTest, DefaultsWriteTheirDocumentAndReadBack) {
    const std::string text = writePreferences(defaultPreferences);
    const JSON json = JSON::parse(text);
    EXPECT_EQ(json.find("microphoneUID"), nullptr);
    EXPECT_EQ(json.find("remembered"), nullptr);
    EXPECT_EQ(json.find("appearance")->find("originalFontSize"), nullptr);
    EXPECT_EQ(*json.find("recognitionProfiles"), JSON::object());
    EXPECT_EQ(*json.find("appLanguage"), JSON::string("automatic"));
    EXPECT_EQ(read(text), defaultPreferences);

    AppPreferences full = defaultPreferences;
    full.microphoneUID = "usb-mic";
    full.appearance.originalFontSize = 20;
    full.remembered = RememberedSettings::from(full.configuration);
    full.recognitionProfiles["soniox"] = RecognitionProfile{"fr-FR", {"fr-FR", "de-DE"}, false, true, *full.remembered};
    full.appLanguage = AppLanguage::simplifiedChinese;
    EXPECT_EQ(read(writePreferences(full)), full);

    AppPreferences broken = defaultPreferences;
    broken.appearance.opacity = std::numeric_limits<double>::infinity();
    EXPECT_THROW(writePreferences(broken), JsonError);
}

TEST(PreferencesTest, RememberedSettingsFromAConfiguration) {
    TavikSession::SessionConfiguration c;
    c.candidates = {};
    c.locale = "zh-TW";
    RememberedSettings r = RememberedSettings::from(c);
    EXPECT_EQ(r.automaticCandidates, (std::vector<std::string>{"en-US", "zh-CN"}));
    EXPECT_EQ(r.automaticLocale, "en-US");
    EXPECT_EQ(r.fixedLocale, "zh-TW");

    c.candidates = {"en-US", "zh-CN"};
    c.locale = "zh-CN";
    c.translation = TavikServices::TranslationService::none;
    r = RememberedSettings::from(c);
    EXPECT_EQ(r.automaticLocale, "zh-CN");
    EXPECT_EQ(r.translationService, TavikServices::TranslationService::system);
}

TEST(PreferencesTest, ProfilesCompareIndependentlyOfInsertionOrder) {
    AppPreferences a = defaultPreferences, b = defaultPreferences;
    a.recognitionProfiles["soniox"] = RecognitionProfile{"en-US", {}, true, true, {}};
    a.recognitionProfiles["apple-speech"] = RecognitionProfile{"fr-FR", {}, false, false, {}};
    b.recognitionProfiles["apple-speech"] = a.recognitionProfiles["apple-speech"];
    b.recognitionProfiles["soniox"] = a.recognitionProfiles["soniox"];
    EXPECT_EQ(a, b);
}

TEST(PreferencesTest, EngineRestrictions) {
    AppPreferences p = defaultPreferences;
    p.configuration.backend = TavikServices::RecognitionBackendName("whisper");
    p.configuration.diarization = true;
    p.configuration.lidAssistance = true;
    p.configuration.lidDebug = true;
    p.configuration.fastResults = false;
    p.configuration.translation = TavikServices::TranslationService::onDevice;
    p.configuration.target = "ja-JP";
    p.remembered = RememberedSettings{{}, "en-US", "en-US", std::nullopt, TavikServices::TranslationService::onDevice};
    p.recognitionProfiles["apple-speech"] = RecognitionProfile{"en-US", {}, false, true, {{}, "", "", {}, TavikServices::TranslationService::onDevice}};
    AppPreferences once = p;
    once.applyEngineRestrictions();
    EXPECT_EQ(once.configuration.backend, TavikServices::RecognitionBackend::system);
    EXPECT_FALSE(once.configuration.diarization);
    EXPECT_FALSE(once.configuration.lidAssistance || once.configuration.lidDebug);
    EXPECT_TRUE(once.configuration.fastResults);
    EXPECT_EQ(once.configuration.translation, TavikServices::TranslationService::system);
    EXPECT_EQ(once.configuration.target, "ja-JP");
    EXPECT_EQ(once.remembered->translationService, TavikServices::TranslationService::system);
    EXPECT_EQ(once.recognitionProfiles, p.recognitionProfiles);
    AppPreferences twice = once;
    twice.applyEngineRestrictions();
    EXPECT_EQ(twice, once);

    AppPreferences soniox = defaultPreferences;
    soniox.configuration.backend = TavikServices::RecognitionBackend::cloud;
    soniox.configuration.diarization = true;
    soniox.applyEngineRestrictions();
    EXPECT_TRUE(soniox.configuration.diarization);

    // The on-device recogniser is kept (the models page chooses it), without speakers.
    AppPreferences onDevice = defaultPreferences;
    onDevice.configuration.backend = TavikServices::RecognitionBackend::onDevice;
    onDevice.configuration.diarization = true;
    onDevice.applyEngineRestrictions();
    EXPECT_EQ(onDevice.configuration.backend, TavikServices::RecognitionBackend::onDevice);
    EXPECT_FALSE(onDevice.configuration.diarization);
}

TEST(PreferencesTest, DefaultModelFolderComesFromTheEnvironment) {
    EXPECT_EQ(AppPreferences::defaultsFor({{"HF_HUB_CACHE", "/hub"}}).cachePath, "/hub");
    EXPECT_EQ(AppPreferences::defaultsFor({{"HF_HOME", "/hf"}, {"HOME", "/home/a"}}).cachePath, "/hf/hub");
}
