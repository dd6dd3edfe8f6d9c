#include "preferences/PreferencesStorage.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "Records/Json.hpp"
#include "test_support/TemporaryFolder.hpp"

using namespace TavikDesktop;
using TavikServices::JSON;
using tavik::platform::MemorySettingsStore;

namespace {

const AppPreferences defaults = AppPreferences::defaults("/models");

// The stored document of the defaults with one change.
std::string storedWith(const std::function<void(AppPreferences&)>& change) {
    AppPreferences p = defaults;
    change(p);
    return writePreferences(p);
}

struct Loaded {
    AppPreferences preferences;
    std::size_t writes;
    std::vector<std::string> lines;
};

Loaded load(MemorySettingsStore& store) {
    std::vector<std::string> lines;
    std::size_t before = store.writes();
    AppPreferences p = loadPreferences(store, defaults, [&](const std::string& line) { lines.push_back(line); });
    return {p, store.writes() - before, lines};
}

} // namespace

TEST(PreferencesStorageTest, NoDocumentGivesTheDefaultsAndWritesNothing) {
    MemorySettingsStore store;
    Loaded loaded = load(store);
    EXPECT_EQ(loaded.preferences, defaults);
    EXPECT_EQ(loaded.writes, 0u);
    EXPECT_TRUE(loaded.lines.empty());
}

TEST(PreferencesStorageTest, UnreadableDocumentIsKeptAsABackupBeforeTheDefaultsTakeOver) {
    MemorySettingsStore store;
    const std::string bad = R"({"configuration":{},"appearance":{"historyLimit":16},"cachePath":3})";
    store.set("preferences.v1", bad);
    Loaded loaded = load(store);
    EXPECT_EQ(loaded.preferences, defaults);
    EXPECT_EQ(store.data("preferences.v1.unreadable"), bad);
    ASSERT_EQ(loaded.lines.size(), 1u);
    EXPECT_NE(loaded.lines[0].find("preferences.v1.unreadable"), std::string::npos) << loaded.lines[0];

    // Loading again keeps the one copy; another unreadable document gets its own slot.
    load(store);
    store.set("preferences.v1", "not json");
    load(store);
    EXPECT_EQ(store.data("preferences.v1.unreadable"), bad);
    EXPECT_EQ(store.data("preferences.v1.unreadable-2"), "not json");

    // The next save replaces the document; the copies stay.
    EXPECT_TRUE(savePreferences(store, defaults));
    EXPECT_EQ(store.data("preferences.v1.unreadable"), bad);
}

TEST(PreferencesStorageTest, OneBadProfileDropsOnlyThatProfile) {
    MemorySettingsStore store;
    AppPreferences mine = defaults;
    mine.microphoneUID = "usb-mic";
    mine.appearance.historyLimit = 40;
    mine.recognitionProfiles["apple-speech"] = RecognitionProfile{"fr-FR", {}, false, false, RememberedSettings::from(mine.configuration)};
    std::string document = writePreferences(mine);
    const std::string profiles = "\"recognitionProfiles\":{";
    const std::string withoutRemembered = R"("soniox":{"locale":"en-US","candidates":[],"allLanguages":false,"diarization":true},)";
    document.insert(document.find(profiles) + profiles.size(), withoutRemembered);
    store.set("preferences.v1", document);

    Loaded loaded = load(store);
    EXPECT_EQ(loaded.preferences, mine);
    EXPECT_EQ(store.data("preferences.v1.unreadable"), std::nullopt);
    ASSERT_EQ(loaded.lines.size(), 1u);
    EXPECT_NE(loaded.lines[0].find("soniox"), std::string::npos) << loaded.lines[0];
}

TEST(PreferencesStorageTest, LoadingRewritesWhatTheDesktopDoesNotOffer) {
    struct Case {
        const char* name;
        std::function<void(AppPreferences&)> stored;
        std::function<bool(const AppPreferences&)> check;
        bool rewritten;
    } cases[] = {
        {"nemotron with diarization", [](auto& p) { p.configuration.backend = TavikServices::RecognitionBackend::onDevice, p.configuration.diarization = true; },
         [](auto& p) { return p.configuration.backend == TavikServices::RecognitionBackend::onDevice && !p.configuration.diarization; }, false},
        {"unknown engine", [](auto& p) { p.configuration.backend = TavikServices::RecognitionBackendName("whisper"); },
         [](auto& p) { return p.configuration.backend == TavikServices::RecognitionBackend::system; }, true},
        {"unknown source", [](auto& p) { p.configuration.source = TavikServices::CaptureSourceName("line-in"); },
         [](auto& p) { return !p.configuration.source.kind() && p.configuration.source.spelling() == "line-in"; }, false},
        {"soniox with diarization", [](auto& p) { p.configuration.backend = TavikServices::RecognitionBackend::cloud, p.configuration.diarization = true; },
         [](auto& p) { return p.configuration.backend == TavikServices::RecognitionBackend::cloud && p.configuration.diarization; }, false},
        {"apple-speech with diarization", [](auto& p) { p.configuration.diarization = true; },
         [](auto& p) { return !p.configuration.diarization; }, false},
        {"local translator", [](auto& p) { p.configuration.translation = TavikServices::TranslationService::onDevice, p.configuration.target = "ja-JP"; },
         [](auto& p) { return p.configuration.translation == TavikServices::TranslationService::system && p.configuration.target == "ja-JP"; }, true},
        {"zh-TW candidates", [](auto& p) { p.configuration.candidates = {"zh-TW", "zh-CN", "en-US"}, p.configuration.locale = "zh-TW"; },
         [](auto& p) {
             return p.configuration.candidates == std::vector<std::string>{"zh-CN", "en-US"} && p.configuration.locale == "zh-TW";
         },
         true},
        {"zh-TW last", [](auto& p) { p.configuration.candidates = {"en-US", "zh-TW"}; },
         [](auto& p) { return p.configuration.candidates == std::vector<std::string>{"en-US", "zh-CN"}; }, true},
        {"lid debug", [](auto& p) { p.configuration.lidDebug = true; }, [](auto& p) { return !p.configuration.lidDebug; }, true},
        {"lid assistance", [](auto& p) { p.configuration.lidAssistance = true; }, [](auto& p) { return !p.configuration.lidAssistance; }, true},
        {"file", [](auto& p) { p.configuration.fileURL = "file:///a.wav"; }, [](auto& p) { return !p.configuration.fileURL; }, true},
        {"asset download", [](auto& p) { p.configuration.allowSystemAssetDownload = true; },
         [](auto& p) { return !p.configuration.allowSystemAssetDownload; }, true},
        {"slow results", [](auto& p) { p.configuration.fastResults = false; },
         [](auto& p) { return p.configuration.fastResults; }, true},
        {"opacity 1.0", [](auto& p) { p.appearance.opacity = 1.0; }, [](auto& p) { return p.appearance.opacity == 0.9; }, false},
        {"opacity -1", [](auto& p) { p.appearance.opacity = -1; }, [](auto& p) { return p.appearance.opacity == 0; }, false},
        {"unknown mode", [](auto& p) { p.appearance.mode = "karaoke"; }, [](auto& p) { return p.appearance.mode == "bilingual"; }, false},
    };
    for (const auto& c : cases) {
        MemorySettingsStore store;
        const std::string stored = storedWith(c.stored);
        store.set("preferences.v1", stored);
        Loaded loaded = load(store);
        EXPECT_TRUE(c.check(loaded.preferences)) << c.name;
        EXPECT_EQ(loaded.writes, c.rewritten ? 1u : 0u) << c.name;
        if (c.rewritten)
            EXPECT_EQ(store.data("preferences.v1"), writePreferences(loaded.preferences)) << c.name;
        else
            EXPECT_EQ(store.data("preferences.v1"), stored) << c.name;
    }
}

TEST(PreferencesStorageTest, FailedSaveLeavesTheStoredValue) {
    MemorySettingsStore store;
    store.set("preferences.v1", "old");
    store.failWrites(true);
    std::vector<std::string> lines;
    EXPECT_FALSE(savePreferences(store, defaults, [&](const std::string& line) { lines.push_back(line); }));
    EXPECT_EQ(store.data("preferences.v1"), "old");
    EXPECT_EQ(lines.size(), 1u);

    store.failWrites(false);
    AppPreferences infinite = defaults;
    infinite.appearance.opacity = 1.0 / 0.0;
    EXPECT_FALSE(savePreferences(store, infinite));
    EXPECT_EQ(store.data("preferences.v1"), "old");
}

TEST(PreferencesStorageTest, UnreadableFileIsCopiedBesideIt) {
    const tavik::test_support::TemporaryFolder temporary("tavik-preferences");
    const std::string folder = temporary.path().string();
    {
        tavik::platform::FileSettingsStore store(folder);
        store.set("preferences.v1", "{\"configuration\":");
        std::vector<std::string> lines;
        AppPreferences p = loadPreferences(store, defaults, [&](const std::string& line) { lines.push_back(line); });
        EXPECT_EQ(p, defaults);
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_NE(lines[0].find(folder + "/preferences.v1.unreadable"), std::string::npos) << lines[0];
    }
    tavik::platform::FileSettingsStore reopened(folder);
    EXPECT_EQ(reopened.data("preferences.v1.unreadable"), "{\"configuration\":");
}
