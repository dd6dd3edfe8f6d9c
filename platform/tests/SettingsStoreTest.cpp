/*
 * Checks what callers of the settings store rely on: which keys are allowed, that each value is
 * one private file, and that a change either lands whole or leaves the old value. The file tests
 * work in a fresh TemporaryFolder and look at it directly as well as through the store, since
 * other programs may write there too. A second store on the same folder, or HeldLock, plays such a
 * program. Where the file and memory stores must agree, one loop runs the same steps on both
 * through the shared base class.
 */
#include "settings/SettingsStore.h"

#include <gtest/gtest.h>

#include "test_support/TemporaryFolder.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include <algorithm>
#include <functional>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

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
    // A relative or empty XDG_CONFIG_HOME counts as unset, so HOME decides. A slash at HOME's end
    // is not doubled: "/home/a/" gives "/home/a/.config/tavik".
    for (const auto& c : cases) EXPECT_EQ(FileSettingsStore::standardDirectory(c.environment), c.expected);
}

TEST(SettingsStoreTest, KeysOutsideThePlainNameRulesAreRefused) {
    MemorySettingsStore store;
    // The file store uses a key as its file name, so a slash, a leading dot or an empty key would
    // name something else. The memory store refuses them too, which keeps code tested against it
    // from using keys the file store rejects.
    for (const std::string& key : std::vector<std::string>{"", ".hidden", "a/b", "..", "a b", std::string(201, 'k')})
        EXPECT_THROW(store.set(key, "x"), std::invalid_argument) << key;
    EXPECT_NO_THROW(store.set("tavik_subtitleMode", "x"));
    EXPECT_NO_THROW(store.set("subtitle.position.v1", "x"));
}

TEST(SettingsStoreTest, FileStoreWritesOneFilePerKeyAndReadsItBack) {
    TemporaryFolder folder("tavik-settings");
    // Neither "config" nor "tavik" exists yet: the store has to make both levels by its first
    // write.
    const fs::path directory = folder.path() / "config" / "tavik";
    {
        FileSettingsStore store(directory.string());
        EXPECT_EQ(store.data("preferences.v1"), std::nullopt);
        // The explicit length of 13 (7 characters of JSON, the NUL, 5 more) keeps the NUL and what
        // follows it. The next value has only 7 bytes, so remains of this longer one would show up
        // in the reads below.
        store.set("preferences.v1", std::string("{\"a\":1}\0bytes", 13));
        store.set("preferences.v1", "{\"a\":2}");
        EXPECT_EQ(store.data("preferences.v1"), "{\"a\":2}");
    }
    // Read only after the store is destroyed, so the value has to be on disk and not just in the
    // object.
    EXPECT_EQ(readFile(directory / "preferences.v1"), "{\"a\":2}");
    // Only the value's file: no temporary file stays behind.
    EXPECT_EQ(std::distance(fs::directory_iterator(directory), fs::directory_iterator()), 1);
    struct stat info {};
    ASSERT_EQ(::stat((directory / "preferences.v1").c_str(), &info), 0);
    // The mask drops the file type bits and leaves the permissions: the owner may read and write,
    // nobody else may do anything.
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    FileSettingsStore reopened(directory.string());
    EXPECT_EQ(reopened.data("preferences.v1"), "{\"a\":2}");
    EXPECT_EQ(reopened.location("preferences.v1"), (directory / "preferences.v1").string());
    reopened.remove("preferences.v1");
    // Removing a key that is already gone is not an error.
    reopened.remove("preferences.v1");
    EXPECT_EQ(reopened.data("preferences.v1"), std::nullopt);
    EXPECT_FALSE(fs::exists(directory / "preferences.v1"));
}

TEST(SettingsStoreTest, FileStoreReadsTheFileAsItIsNow) {
    TemporaryFolder folder("tavik-settings");
    FileSettingsStore store(folder.path().string());
    // The unnamed stream is destroyed at the end of the statement, which flushes and closes the
    // file before the store reads it.
    std::ofstream(folder.path() / "k") << "first";
    EXPECT_EQ(store.data("k"), "first");
    std::ofstream(folder.path() / "k") << "changed outside";
    EXPECT_EQ(store.data("k"), "changed outside");
    fs::remove(folder.path() / "k");
    EXPECT_EQ(store.data("k"), std::nullopt);
}

// What stands under a key's name may be no file at all; reading it neither blocks (a pipe waits
// for a writer) nor changes it, and says it can never be a value.
TEST(SettingsStoreTest, WhatIsNotARegularFileIsRefusedAtOnce) {
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> make;
        std::errc code;
    } cases[] = {
        {"a folder", [](const fs::path& path) { fs::create_directory(path); }, std::errc::is_a_directory},
        {"a pipe", [](const fs::path& path) { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); }, std::errc::invalid_argument},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TemporaryFolder folder("tavik-settings");
        FileSettingsStore store(folder.path().string());
        c.make(folder.path() / "k");
        // update() reads the old value before it can replace it, so it must refuse the same things
        // as data().
        for (const auto& read : std::vector<std::function<void()>>{
                 [&] { store.data("k"); },
                 [&] { store.update("k", [](const std::optional<std::string>&) { return std::optional<std::string>("new"); }); }}) {
            try {
                read();
                ADD_FAILURE() << "read as a value";
            } catch (const std::system_error& error) {
                // Comparing two error codes also compares their categories, so the store must
                // throw with the generic category here, not just an equivalent error.
                EXPECT_EQ(error.code(), std::make_error_code(c.code)) << error.what();
                EXPECT_TRUE(SettingsStore::unusableValue(error)) << error.what();
            }
        }
        // A refused update() must not have put a regular file in place of the folder or pipe.
        EXPECT_FALSE(fs::is_regular_file(folder.path() / "k"));
    }
}

// Holds the folder's advisory lock as another program writing there would.
class HeldLock {
public:
    // A flock belongs to the open file description, so this separate open() conflicts with the
    // store's own descriptor even though both are in one process.
    explicit HeldLock(const fs::path& directory) : fd_(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
        EXPECT_GE(fd_, 0);
        EXPECT_EQ(::flock(fd_, LOCK_EX), 0);
    }
    // Closing the only descriptor also releases the lock.
    ~HeldLock() { ::close(fd_); }

private:
    int fd_;
};

TEST(SettingsStoreTest, EveryChangeWaitsForTheFoldersLockAndGivesUpAfterItsBound) {
    struct Case {
        const char* name;
        std::function<void(SettingsStore&)> change;
    } cases[] = {
        {"set", [](SettingsStore& s) { s.set("k", "mine"); }},
        {"update", [](SettingsStore& s) { s.update("k", [](const std::optional<std::string>&) { return std::optional<std::string>("mine"); }); }},
        {"remove", [](SettingsStore& s) { s.remove("k"); }},
        {"rename", [](SettingsStore& s) { s.rename("k", "k.aside"); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TemporaryFolder folder("tavik-settings");
        // With a bound of zero a change gives up at once when the lock is taken, which keeps the
        // test fast. The empty second option leaves the folder sync alone.
        FileSettingsStore store(folder.path().string(), FileSettingsStore::Options{std::chrono::milliseconds(0), {}});
        store.set("k", "theirs");
        {
            HeldLock held(folder.path());
            try {
                c.change(store);
                ADD_FAILURE() << "changed while another program held the lock";
            } catch (const std::system_error& error) {
                EXPECT_EQ(error.code(), std::errc::device_or_resource_busy) << error.what();
                EXPECT_NE(std::string(error.what()).find(folder.path().string()), std::string::npos) << error.what();
            }
            // For remove and rename this also shows that the file is still there under its old
            // name.
            EXPECT_EQ(readFile(folder.path() / "k"), "theirs");
        }
        c.change(store); // the lock is free again
    }
}

TEST(SettingsStoreTest, AFailedFolderSyncAfterTheRenameStillSavesTheValue) {
    TemporaryFolder folder("tavik-settings");
    int syncs = 0;
    // Stands in for the folder sync and fails each time. By then the rename has already put the
    // new value in place, so reporting a failure would tell the caller that a stored value was
    // lost.
    FileSettingsStore store(folder.path().string(), FileSettingsStore::Options{std::chrono::seconds(2), [&](const std::string&) {
                                ++syncs;
                                throw std::system_error(EIO, std::generic_category(), "Cannot sync");
                            }});
    EXPECT_NO_THROW(store.set("k", "new"));
    EXPECT_EQ(store.update("k", [](const std::optional<std::string>& stored) { return *stored + "+more"; }), "new+more");
    // One sync for set() and one for update(): a failed sync is not tried again.
    EXPECT_EQ(syncs, 2);
    EXPECT_EQ(readFile(folder.path() / "k"), "new+more");
}

TEST(SettingsStoreTest, TemporaryFilesACrashLeftGoWithTheNextWrite) {
    TemporaryFolder folder("tavik-settings");
    // Only the first two have the form of a temporary file: a dot, a key, a dot and six letters or
    // digits. ".k.short" ends in five, ".hidden" has no such ending and "notes" no leading dot, so
    // those three must survive.
    for (const char* name : {".preferences.v1.a1B2c3", ".subtitle.position.v1.Zz09Yy", ".hidden", ".k.short", "notes"})
        std::ofstream(folder.path() / name) << "left";
    FileSettingsStore store(folder.path().string());
    // The write is to "k", yet leftovers of other keys go as well.
    store.set("k", "v");
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder.path())) names.push_back(entry.path().filename().string());
    // A directory is listed in no particular order, so the names are sorted before they are
    // compared.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{".hidden", ".k.short", "k", "notes"}));
}

TEST(SettingsStoreTest, RenameMovesTheValueOverAnother) {
    TemporaryFolder folder("tavik-settings");
    FileSettingsStore file(folder.path().string());
    MemorySettingsStore memory;
    for (SettingsStore* store : std::initializer_list<SettingsStore*>{&file, &memory}) {
        store->set("k", "value");
        store->set("k.aside", "older");
        store->rename("k", "k.aside");
        EXPECT_EQ(store->data("k"), std::nullopt);
        EXPECT_EQ(store->data("k.aside"), "value");
        // Renaming an absent key does nothing; above all it must not clear the target.
        EXPECT_NO_THROW(store->rename("absent", "k.aside"));
        EXPECT_EQ(store->data("k.aside"), "value");
    }
}

TEST(SettingsStoreTest, FailedWriteThrowsAndKeepsTheOldValue) {
    TemporaryFolder folder("tavik-settings");
    // A plain file stands where the store's folder should be, so no value can be written or read
    // below it.
    std::ofstream(folder.path() / "not-a-folder") << "file";
    FileSettingsStore blocked((folder.path() / "not-a-folder").string());
    EXPECT_THROW(blocked.set("k", "v"), std::system_error);
    // A folder that cannot be read is an error, not nullopt, which would pass for a value never
    // set.
    EXPECT_THROW(blocked.data("k"), std::system_error);

    MemorySettingsStore memory;
    memory.set("k", "old");
    memory.failWrites(true);
    EXPECT_THROW(memory.set("k", "new"), std::system_error);
    EXPECT_EQ(memory.data("k"), "old");
    // Only the write that succeeded is counted.
    EXPECT_EQ(memory.writes(), 1u);
}

TEST(SettingsStoreTest, UpdateChangesTheValueAsStoredNowByAnyWriter) {
    TemporaryFolder folder("tavik-settings");
    FileSettingsStore file(folder.path().string());
    FileSettingsStore otherProgram(folder.path().string());
    MemorySettingsStore memory;
    for (SettingsStore* store : std::initializer_list<SettingsStore*>{&file, &memory}) {
        // The memory store has no second program, so it is its own writer. The cast gives both
        // branches the same type, which the conditional needs.
        SettingsStore& writer = store == &file ? static_cast<SettingsStore&>(otherProgram) : memory;
        store->set("k", "first");
        // Reads "first" before the other writer changes it, so an update() working from a
        // remembered value would give "first+mine" below.
        EXPECT_EQ(store->data("k"), "first");
        writer.set("k", "second");
        std::optional<std::string> seen;
        EXPECT_EQ(store->update("k", [&](const std::optional<std::string>& stored) {
            seen = stored;
            return std::optional<std::string>(*stored + "+mine");
        }), "second+mine");
        EXPECT_EQ(seen, "second");
        // Returning nullopt means no change: the stored value stays and is what update() returns.
        EXPECT_EQ(writer.update("k", [](const std::optional<std::string>&) { return std::optional<std::string>(); }), "second+mine");
        EXPECT_EQ(store->data("k"), "second+mine");
        EXPECT_EQ(store->update("absent", [](const std::optional<std::string>& stored) {
            EXPECT_EQ(stored, std::nullopt);
            return std::optional<std::string>();
        }), std::nullopt);
        // An exception from the callback reaches the caller and nothing is written. The return
        // type is spelled out because a lambda that only throws would be deduced as void.
        EXPECT_THROW(store->update("k", [](const std::optional<std::string>&) -> std::optional<std::string> {
            throw std::runtime_error("refused");
        }), std::runtime_error);
        EXPECT_EQ(store->data("k"), "second+mine");
    }
    // Only the values' files.
    EXPECT_EQ(std::distance(fs::directory_iterator(folder.path()), fs::directory_iterator()), 1);
}
