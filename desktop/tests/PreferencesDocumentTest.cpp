/*
 * Checks how PreferencesDocument loads, adjusts and saves the settings kept under
 * "preferences.v1", and what becomes of a document it cannot take. A test puts text into a memory
 * or file store, calls load(), and compares the preferences, the stored bytes, the number of
 * writes and the logged lines. An unreadable document is kept in a slot of its own and the
 * defaults are used instead. A readable one may be adjusted in memory, and only some adjustments
 * are written back. A save changes the members that differ and leaves the other text alone, so the
 * tests of this load and save through the same PreferencesDocument.
 */
#include "preferences/PreferencesDocument.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <sys/stat.h>

#include "Records/Json.hpp"
#include "test_support/TemporaryFolder.hpp"

using namespace TavikDesktop;
using TavikServices::JSON;
using tavik::platform::MemorySettingsStore;

namespace {

// Serves both as the fallback given to each document and as the expected result when nothing can
// be read. Tests copy it before they change a value.
const AppPreferences defaults = AppPreferences::defaults("/models");

// The stored document of the defaults with one change.
std::string storedWith(const std::function<void(AppPreferences&)>& change) {
    AppPreferences p = defaults;
    change(p);
    return writePreferences(p);
}

struct Loaded {
    AppPreferences preferences;
    // Writes made by the load alone, without those the test made to set up the store.
    std::size_t writes;
    std::vector<std::string> lines;
};

// Makes a new PreferencesDocument each time, so nothing but the store carries over from one load
// to the next.
Loaded load(MemorySettingsStore& store) {
    std::vector<std::string> lines;
    std::size_t before = store.writes();
    // Must be finished before the write count is read again below.
    AppPreferences p = PreferencesDocument(store, defaults, [&](const std::string& line) { lines.push_back(line); }).load();
    return {p, store.writes() - before, lines};
}

} // namespace

TEST(PreferencesDocumentTest, NoDocumentGivesTheDefaultsAndWritesNothing) {
    MemorySettingsStore store;
    Loaded loaded = load(store);
    EXPECT_EQ(loaded.preferences, defaults);
    EXPECT_EQ(loaded.writes, 0u);
    EXPECT_TRUE(loaded.lines.empty());
}

TEST(PreferencesDocumentTest, UnreadableDocumentIsKeptAsABackupBeforeTheDefaultsTakeOver) {
    MemorySettingsStore store;
    // This is valid JSON with a wrong type in it. The load does not use the parts it could read
    // but takes the defaults for the whole document.
    const std::string bad = R"({"configuration":{},"appearance":{"historyLimit":16},"cachePath":3})";
    store.set("preferences.v1", bad);
    Loaded loaded = load(store);
    EXPECT_EQ(loaded.preferences, defaults);
    EXPECT_EQ(store.data("preferences.v1.unreadable"), bad);
    ASSERT_EQ(loaded.lines.size(), 1u);
    EXPECT_NE(loaded.lines[0].find("preferences.v1.unreadable"), std::string::npos) << loaded.lines[0];

    // Loading again keeps the one copy; another unreadable document gets its own slot.
    load(store);
    // The slot for unreadable text already holds other bytes, so this text goes to the slot ending
    // in "-2".
    store.set("preferences.v1", "not json");
    load(store);
    EXPECT_EQ(store.data("preferences.v1.unreadable"), bad);
    EXPECT_EQ(store.data("preferences.v1.unreadable-2"), "not json");

    // The next save replaces the document; the copies stay.
    EXPECT_TRUE(PreferencesDocument(store, defaults, {}).save(defaults));
    EXPECT_EQ(store.data("preferences.v1.unreadable"), bad);
}

TEST(PreferencesDocumentTest, OneBadProfileDropsOnlyThatProfile) {
    MemorySettingsStore store;
    AppPreferences mine = defaults;
    mine.microphoneUID = "usb-mic";
    mine.appearance.historyLimit = 40;
    // A complete profile, which must come through the load although its neighbour is dropped.
    mine.recognitionProfiles["apple-speech"] = RecognitionProfile{"fr-FR", {}, false, false, RememberedSettings::from(mine.configuration)};
    std::string document = writePreferences(mine);
    const std::string profiles = "\"recognitionProfiles\":{";
    // Lacks the remembered settings that the profile above has. The closing comma is needed
    // because the text goes in front of an entry that is already there.
    const std::string withoutRemembered = R"("soniox":{"locale":"en-US","candidates":[],"allLanguages":false,"diarization":true},)";
    document.insert(document.find(profiles) + profiles.size(), withoutRemembered);
    store.set("preferences.v1", document);

    Loaded loaded = load(store);
    // Equal to `mine`, which has no soniox entry: the bad profile is gone, and the other profile,
    // the microphone and the history limit are as stored.
    EXPECT_EQ(loaded.preferences, mine);
    // The document as a whole was readable, so no copy is set aside.
    EXPECT_EQ(store.data("preferences.v1.unreadable"), std::nullopt);
    ASSERT_EQ(loaded.lines.size(), 1u);
    EXPECT_NE(loaded.lines[0].find("soniox"), std::string::npos) << loaded.lines[0];
}

TEST(PreferencesDocumentTest, LoadingRewritesWhatTheDesktopDoesNotOffer) {
    // `stored` changes the defaults before they are written to the store, and `check` looks at
    // what the load returns. `rewritten` tells whether the load also writes the result back. Where
    // it is false, an adjustment lives in memory only: an opacity of 1.0 is loaded as 0.9, while
    // the store keeps 1.0.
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
             // Among the candidates zh-TW becomes zh-CN, and the zh-CN that was already there is
             // not repeated, so three entries become two. The single locale keeps zh-TW.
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
        // Kept for the comparison below, which expects the same bytes when the load writes
        // nothing.
        const std::string stored = storedWith(c.stored);
        store.set("preferences.v1", stored);
        Loaded loaded = load(store);
        EXPECT_TRUE(c.check(loaded.preferences)) << c.name;
        EXPECT_EQ(loaded.writes, c.rewritten ? 1u : 0u) << c.name;
        // A rewritten document must be exactly what writing the loaded preferences gives, so a
        // second load finds nothing more to adjust in the text.
        if (c.rewritten)
            EXPECT_EQ(store.data("preferences.v1"), writePreferences(loaded.preferences)) << c.name;
        else
            EXPECT_EQ(store.data("preferences.v1"), stored) << c.name;
    }
}

TEST(PreferencesDocumentTest, FailedSaveLeavesTheStoredValue) {
    MemorySettingsStore store;
    store.set("preferences.v1", "old");
    // The store now refuses writes. The save has to report this with false and one logged line
    // instead of throwing.
    store.failWrites(true);
    std::vector<std::string> lines;
    EXPECT_FALSE(PreferencesDocument(store, defaults, [&](const std::string& line) { lines.push_back(line); }).save(defaults));
    EXPECT_EQ(store.data("preferences.v1"), "old");
    EXPECT_EQ(lines.size(), 1u);

    store.failWrites(false);
    // The store accepts writes again, so this failure comes from the value: JSON has no way to
    // write infinity. The old text must survive that as well.
    AppPreferences infinite = defaults;
    infinite.appearance.opacity = 1.0 / 0.0;
    EXPECT_FALSE(PreferencesDocument(store, defaults, {}).save(infinite));
    EXPECT_EQ(store.data("preferences.v1"), "old");
}

TEST(PreferencesDocumentTest, UnreadableFileIsCopiedBesideIt) {
    const tavik::test_support::TemporaryFolder temporary("tavik-preferences");
    const std::string folder = temporary.path().string();
    {
        // The store lives in a block of its own, so the copy is read back below by a second store
        // from the disk and not from anything the first one held.
        tavik::platform::FileSettingsStore store(folder);
        // Cut off in the middle, as an incomplete file would be.
        store.set("preferences.v1", "{\"configuration\":");
        std::vector<std::string> lines;
        AppPreferences p = PreferencesDocument(store, defaults, [&](const std::string& line) { lines.push_back(line); }).load();
        EXPECT_EQ(p, defaults);
        ASSERT_EQ(lines.size(), 1u);
        // With a file store the line names the full path of the copy, so that a user can find it.
        EXPECT_NE(lines[0].find(folder + "/preferences.v1.unreadable"), std::string::npos) << lines[0];
    }
    tavik::platform::FileSettingsStore reopened(folder);
    EXPECT_EQ(reopened.data("preferences.v1.unreadable"), "{\"configuration\":");
}

// A newer version's members, at the top, in the appearance and in the configuration: a save that
// changes something else writes them back as they were stored, byte for byte.
TEST(PreferencesDocumentTest, ASaveKeepsWhatItDidNotChangeAsStoredKnownOrNot) {
    const std::string written = writePreferences(defaults);
    // Puts a member directly behind the given text. The member brings its own closing comma,
    // because the object already has members after that place.
    const auto inserted = [&](const std::string& after, const std::string& member) {
        std::string text = written;
        text.insert(text.find(after) + after.size(), member);
        return text;
    };
    struct Case {
        const char* name;
        std::string stored;
    } cases[] = {
        {"a member at the top", inserted("{", R"("futureMember":{"deep":[1,2.5,"x"]},)")},
        {"a member of the appearance", inserted(R"("appearance":{)", R"("futureAppearanceKey":true,)")},
        {"a member of the configuration", inserted(R"("configuration":{)", R"("futureConfigKey":"later",)")},
        {"all three", inserted("{", R"("futureMember":0,)")},
        {"an unreadable member", inserted("{", R"("microphoneUID":7,)")},
        {"a value read as another", written},
        {"numbers and strings as they were written",
         inserted("{", R"("futureMember":[2.50,1E2,123456789012345678901234567890,-0,"\u00e9\/"],)")},
        {"space inside a member", inserted(R"("appearance":{)", R"("futureAppearanceKey":{ "a" : [ 1 , 2 ] },)")},
    };
    // The changes below reach their cases by position, 5 for the value read as another and 3 for
    // all three, so a case added before them shifts these numbers.
    const std::string spacing = R"("lineSpacing":"standard")";
    // Replaces the value in place. The save must keep this spelling, since the test does not
    // change the line spacing.
    cases[5].stored.replace(cases[5].stored.find(spacing), spacing.size(), R"("lineSpacing":"airy")");
    // 14 is the length of the text searched for, and 17 that of the one below, so each member
    // lands just behind the opening brace. The position is searched again for the second
    // insertion, because the first may have moved it.
    cases[3].stored.insert(cases[3].stored.find(R"("appearance":{)") + 14, R"("futureAppearanceKey":[],)");
    cases[3].stored.insert(cases[3].stored.find(R"("configuration":{)") + 17, R"("futureConfigKey":null,)");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        MemorySettingsStore store;
        store.set("preferences.v1", c.stored);
        // The same object loads and saves.
        PreferencesDocument document(store, defaults, {});
        AppPreferences preferences = document.load();
        ASSERT_EQ(store.data("preferences.v1"), c.stored); // loading changed nothing
        // The one change made. The whole stored text is compared afterwards, so a number such as
        // 2.50, 1E2 or one of thirty digits, an escaped character or inner spacing that was parsed
        // and written anew would show up as a difference.
        preferences.appearance.mode = "original";
        ASSERT_TRUE(document.save(preferences));
        // Built by replacing text rather than by writing preferences, so that the expectation does
        // not rest on the writer under test.
        std::string expected = c.stored;
        const std::string mode = R"("mode":"bilingual")";
        expected.replace(expected.find(mode), mode.size(), R"("mode":"original")");
        EXPECT_EQ(store.data("preferences.v1"), expected);
    }
}

TEST(PreferencesDocumentTest, AMissingMemberTakesTheDefaultsValue) {
    // Differs from the shared defaults, so that values taken from the fallback can be recognised.
    AppPreferences fallback = defaults;
    fallback.microphoneUID = "usb-1";
    fallback.appLanguage = AppLanguage::english;
    const AppPreferences read = readPreferences(JSON::parse(R"({"cachePath":"/elsewhere"})"), fallback);
    EXPECT_EQ(read.microphoneUID, "usb-1");
    EXPECT_EQ(read.appLanguage, AppLanguage::english);
    EXPECT_EQ(read.cachePath, "/elsewhere");
    // A stated null is not the same as a missing member: it clears the microphone, although the
    // fallback has one.
    const AppPreferences stated = readPreferences(JSON::parse(R"({"microphoneUID":null,"appLanguage":"zh-Hans"})"), fallback);
    EXPECT_EQ(stated.microphoneUID, std::nullopt);
    EXPECT_EQ(stated.appLanguage, AppLanguage::simplifiedChinese);
}

// A document the desktop cannot take (too large, bytes after a NUL, not JSON) is kept aside and a
// fresh one saved over it, on the real file store.
TEST(PreferencesDocumentTest, ADocumentThatCannotBeTakenIsKeptAsideAndNeverBlocksSaving) {
    using namespace std::string_literals;
    struct Case {
        const char* name;
        std::string stored;
    } cases[] = {
        {"larger than any settings", "{\"cachePath\":\"" + std::string(17 * 1024 * 1024, 'x') + "\"}"},
        {"bytes after a NUL", "{\"appLanguage\":\"en\"}\0 not json {{{"s},
        {"not JSON", "{\"appLanguage\":\"en\"} not json {{{"s},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const tavik::test_support::TemporaryFolder folder("tavik-preferences");
        tavik::platform::FileSettingsStore store(folder.path().string());
        store.set("preferences.v1", c.stored);
        std::vector<std::string> lines;
        PreferencesDocument document(store, defaults, [&](const std::string& line) { lines.push_back(line); });
        // The load must set the document aside and still leave this object able to save.
        AppPreferences preferences = document.load();
        EXPECT_EQ(preferences, defaults);
        preferences.appearance.mode = "original";
        EXPECT_TRUE(document.save(preferences));
        // Reads the file itself, so that the full content is compared, the bytes after the NUL
        // included.
        EXPECT_EQ(tavik::test_support::readFile(folder.path() / "preferences.v1.unreadable"), c.stored);
        EXPECT_EQ(readPreferences(JSON::parse(*store.data("preferences.v1")), defaults).appearance.mode, "original");
        const std::string aside = (folder.path() / "preferences.v1.unreadable").string();
        // Looks for the path in any line, because the number and order of the lines are not part
        // of the rule.
        EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const std::string& line) { return line.find(aside) != std::string::npos; }));
    }
}

// A folder or a pipe in the file's place is kept aside as an unreadable document is, at a load
// and at a save alike; a pipe is never waited on.
TEST(PreferencesDocumentTest, WhatStandsInTheFilesPlaceIsKeptAsideAndNeverBlocksSaving) {
    struct Case {
        const char* name;
        // `make` puts the obstacle at a path, and `kept` tells whether the thing at another path
        // is still of that kind.
        std::function<void(const std::filesystem::path&)> make;
        std::function<bool(const std::filesystem::path&)> kept;
    } cases[] = {
        {"a folder", [](const std::filesystem::path& path) { std::filesystem::create_directory(path); },
         [](const std::filesystem::path& path) { return std::filesystem::is_directory(path); }},
        {"a pipe", [](const std::filesystem::path& path) { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); },
         [](const std::filesystem::path& path) { return std::filesystem::is_fifo(path); }},
    };
    // At a load the obstacle is there before the first read. At a save a good document is loaded
    // first and its file is then swapped for the obstacle, so the save is the first to meet it.
    for (const bool atLoad : {true, false}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (atLoad ? " at a load" : " at a save"));
            const tavik::test_support::TemporaryFolder folder("tavik-preferences");
            tavik::platform::FileSettingsStore store(folder.path().string());
            if (!atLoad) store.set("preferences.v1", writePreferences(defaults));
            std::vector<std::string> lines;
            PreferencesDocument document(store, defaults, [&](const std::string& line) { lines.push_back(line); });
            if (atLoad) c.make(folder.path() / "preferences.v1");
            // Nothing writes to the pipe, so a load that opened it and waited for a writer would
            // hang here.
            AppPreferences preferences = document.load();
            // Holds in both rounds for different reasons: at a load nothing could be read, and at
            // a save the stored document is the defaults.
            EXPECT_EQ(preferences, defaults);
            if (!atLoad) {
                // The name must be free first, since neither a folder nor a pipe can be made over
                // an existing file.
                std::filesystem::remove(folder.path() / "preferences.v1");
                c.make(folder.path() / "preferences.v1");
            }
            preferences.appearance.mode = "original";
            EXPECT_TRUE(document.save(preferences));
            // The kind is checked under the new name, so the obstacle itself was moved there and
            // not replaced by a copy of some content.
            EXPECT_TRUE(c.kept(folder.path() / "preferences.v1.unreadable"));
            EXPECT_EQ(readPreferences(JSON::parse(*store.data("preferences.v1")), defaults).appearance.mode, "original");
            const std::string aside = (folder.path() / "preferences.v1.unreadable").string();
            EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const std::string& line) { return line.find(aside) != std::string::npos; }));
            // The document also hands out the path of what it set aside, whether that happened in
            // load() or in save().
            EXPECT_EQ(document.takeKeptAside(), aside);
        }
    }
}
