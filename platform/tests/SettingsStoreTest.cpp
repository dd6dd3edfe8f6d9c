#include "settings/SettingsStore.h"

#include <gtest/gtest.h>

#include "test_support/TemporaryFolder.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <sys/stat.h>

using namespace tavik::platform;
namespace fs = std::filesystem;

using tavik::test_support::readFile;
using tavik::test_support::TemporaryFolder;

TEST(SettingsStoreTest, StandardDirectoryFollowsTheBaseDirectoryRules) {
    struct Case {
        std::map<std::string, std::string> environment;
        std::string expected;
    } cases[] = {
        {{{"XDG_CONFIG_HOME", "/cfg"}, {"HOME", "/home/a"}}, "/cfg/tavik"},
        {{{"XDG_CONFIG_HOME", "relative"}, {"HOME", "/home/a"}}, "/home/a/.config/tavik"},
        {{{"XDG_CONFIG_HOME", ""}, {"HOME", "/home/a/"}}, "/home/a/.config/tavik"},
        {{}, "/.config/tavik"},
    };
    for (const auto& c : cases) EXPECT_EQ(FileSettingsStore::standardDirectory(c.environment), c.expected);
}

TEST(SettingsStoreTest, KeysOutsideThePlainNameRulesAreRefused) {
    MemorySettingsStore store;
    for (const std::string& key : std::vector<std::string>{"", ".hidden", "a/b", "..", "a b", std::string(201, 'k')})
        EXPECT_THROW(store.set(key, "x"), std::invalid_argument) << key;
    EXPECT_NO_THROW(store.set("tavik_subtitleMode", "x"));
    EXPECT_NO_THROW(store.set("subtitle.position.v1", "x"));
}

TEST(SettingsStoreTest, FileStoreWritesOneFilePerKeyAndReadsItBack) {
    TemporaryFolder folder("tavik-settings");
    const fs::path directory = folder.path() / "config" / "tavik";
    {
        FileSettingsStore store(directory.string());
        EXPECT_EQ(store.data("preferences.v1"), std::nullopt);
        store.set("preferences.v1", std::string("{\"a\":1}\0bytes", 13));
        store.set("preferences.v1", "{\"a\":2}");
        EXPECT_EQ(store.data("preferences.v1"), "{\"a\":2}");
    }
    EXPECT_EQ(readFile(directory / "preferences.v1"), "{\"a\":2}");
    // Only the value's file: no temporary file stays behind.
    EXPECT_EQ(std::distance(fs::directory_iterator(directory), fs::directory_iterator()), 1);
    struct stat info {};
    ASSERT_EQ(::stat((directory / "preferences.v1").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    FileSettingsStore reopened(directory.string());
    EXPECT_EQ(reopened.data("preferences.v1"), "{\"a\":2}");
    EXPECT_EQ(reopened.location("preferences.v1"), (directory / "preferences.v1").string());
    reopened.remove("preferences.v1");
    reopened.remove("preferences.v1");
    EXPECT_EQ(reopened.data("preferences.v1"), std::nullopt);
    EXPECT_FALSE(fs::exists(directory / "preferences.v1"));
}

TEST(SettingsStoreTest, FileStoreReadsEachKeyOnce) {
    TemporaryFolder folder("tavik-settings");
    FileSettingsStore store(folder.path().string());
    std::ofstream(folder.path() / "k") << "first";
    EXPECT_EQ(store.data("k"), "first");
    std::ofstream(folder.path() / "k") << "changed outside";
    EXPECT_EQ(store.data("k"), "first");
}

TEST(SettingsStoreTest, FailedWriteThrowsAndKeepsTheOldValue) {
    TemporaryFolder folder("tavik-settings");
    std::ofstream(folder.path() / "not-a-folder") << "file";
    FileSettingsStore blocked((folder.path() / "not-a-folder").string());
    EXPECT_THROW(blocked.set("k", "v"), std::system_error);
    EXPECT_THROW(blocked.data("k"), std::system_error);

    MemorySettingsStore memory;
    memory.set("k", "old");
    memory.failWrites(true);
    EXPECT_THROW(memory.set("k", "new"), std::system_error);
    EXPECT_EQ(memory.data("k"), "old");
    EXPECT_EQ(memory.writes(), 1u);
}

TEST(SettingsStoreTest, UpdateChangesTheValueAsStoredNowByAnyWriter) {
    TemporaryFolder folder("tavik-settings");
    FileSettingsStore file(folder.path().string());
    FileSettingsStore otherProgram(folder.path().string());
    MemorySettingsStore memory;
    for (SettingsStore* store : std::initializer_list<SettingsStore*>{&file, &memory}) {
        SettingsStore& writer = store == &file ? static_cast<SettingsStore&>(otherProgram) : memory;
        store->set("k", "first");
        EXPECT_EQ(store->data("k"), "first");
        writer.set("k", "second");
        std::optional<std::string> seen;
        EXPECT_EQ(store->update("k", [&](const std::optional<std::string>& stored) {
            seen = stored;
            return std::optional<std::string>(*stored + "+mine");
        }), "second+mine");
        EXPECT_EQ(seen, "second");
        EXPECT_EQ(writer.update("k", [](const std::optional<std::string>&) { return std::optional<std::string>(); }), "second+mine");
        EXPECT_EQ(store->data("k"), "second+mine");
        EXPECT_EQ(store->update("absent", [](const std::optional<std::string>& stored) {
            EXPECT_EQ(stored, std::nullopt);
            return std::optional<std::string>();
        }), std::nullopt);
        EXPECT_THROW(store->update("k", [](const std::optional<std::string>&) -> std::optional<std::string> {
            throw std::runtime_error("refused");
        }), std::runtime_error);
        EXPECT_EQ(store->data("k"), "second+mine");
    }
    // Only the values' files.
    EXPECT_EQ(std::distance(fs::directory_iterator(folder.path()), fs::directory_iterator()), 1);
}
