/*
 * Checks that a watch tells of changes to its own key, whoever makes them, until it is released.
 * The file tests pair a watched store with a second one on the same folder and wait on a condition
 * variable, because the calls may come from another thread. The memory test reads the count
 * directly. In each test the state a callback uses is declared before the watch, so that it
 * outlives it.
 */
#include "settings/SettingsStore.h"

#include <gtest/gtest.h>

#include "test_support/TemporaryFolder.hpp"

#include <chrono>
#include <filesystem>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

using namespace tavik::platform;
using tavik::test_support::TemporaryFolder;

namespace {

// Counts a watch's calls, from any thread.
struct Calls {
    std::mutex mutex;
    std::condition_variable changed;
    int count = 0;

    // The returned function keeps a pointer to this object, so the object must outlive the watch
    // that calls it.
    std::function<void()> counter() {
        return [this] {
            std::lock_guard lock(mutex);
            ++count;
            changed.notify_all();
        };
    }
    // Waits until there were `expected` calls; false when 5 s pass first.
    bool reach(int expected) {
        std::unique_lock lock(mutex);
        // More calls than expected also pass, so tests that need an exact count ask now()
        // afterwards.
        return changed.wait_for(lock, std::chrono::seconds(5), [&] { return count >= expected; });
    }
    int now() {
        std::lock_guard lock(mutex);
        return count;
    }
};

} // namespace

TEST(SettingsWatchTest, AFileWatchSeesEveryWriterOfItsKeyOnly) {
    TemporaryFolder folder("tavik-settings");
    FileSettingsStore watched(folder.path().string());
    FileSettingsStore otherProgram(folder.path().string());
    Calls calls;
    auto watch = watched.watch("preferences.v1", calls.counter());
    ASSERT_TRUE(watch);

    otherProgram.set("preferences.v1", "theirs");
    // Waiting after each write ties every step of the count to one change.
    ASSERT_TRUE(calls.reach(1));
    // The store's own write is told just like another program's.
    watched.update("preferences.v1", [](const std::optional<std::string>& stored) { return *stored + "+mine"; });
    ASSERT_TRUE(calls.reach(2));
    // Another key, and then the key again: only the key's write is told.
    otherProgram.set("subtitle.position.v1", "x");
    otherProgram.set("preferences.v1", "again");
    ASSERT_TRUE(calls.reach(3));
    EXPECT_EQ(calls.now(), 3);

    // After release() no call may come, so the count must stay at 3 after the next write.
    watch.release();
    otherProgram.set("preferences.v1", "unwatched");
    EXPECT_EQ(calls.now(), 3);
}

TEST(SettingsWatchTest, AFileWatchSeesTheValueRemovedAndMovedAway) {
    TemporaryFolder folder("tavik-settings");
    FileSettingsStore watched(folder.path().string());
    FileSettingsStore otherProgram(folder.path().string());
    otherProgram.set("preferences.v1", "theirs");
    Calls calls;
    auto watch = watched.watch("preferences.v1", calls.counter());
    ASSERT_TRUE(watch);

    otherProgram.remove("preferences.v1");
    ASSERT_TRUE(calls.reach(1)) << "a removal was not told";
    otherProgram.set("preferences.v1", "again");
    ASSERT_TRUE(calls.reach(2));
    // Moves the file without going through a store, so the watch has to notice the change in the
    // folder itself.
    std::filesystem::rename(folder.path() / "preferences.v1", folder.path() / "preferences.v1.unreadable");
    ASSERT_TRUE(calls.reach(3)) << "a move away was not told";
}

// The folder itself may go (a user resetting the settings) and come back with the next write.
TEST(SettingsWatchTest, AFileWatchFollowsTheFolderMadeAgain) {
    struct Case {
        const char* name;
        std::function<void(const std::filesystem::path&)> away;
    } cases[] = {
        {"removed", [](const std::filesystem::path& folder) { std::filesystem::remove_all(folder); }},
        {"moved away", [](const std::filesystem::path& folder) { std::filesystem::rename(folder, folder.string() + ".old"); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TemporaryFolder parent("tavik-settings");
        const std::filesystem::path folder = parent / "tavik";
        FileSettingsStore watched(folder.string());
        FileSettingsStore otherProgram(folder.string());
        otherProgram.set("preferences.v1", "theirs");
        // What the watched program reads each time it is told.
        std::mutex mutex;
        std::condition_variable told;
        // Starts as the stored value, so waiting for nullopt cannot succeed before the watch has
        // called.
        std::optional<std::string> seen = "theirs";
        auto watch = watched.watch("preferences.v1", [&] {
            std::optional<std::string> now;
            try {
                // Read before the mutex is taken. A read that fails while the folder is going
                // counts as no value, and its exception must not leave the callback.
                now = watched.data("preferences.v1");
            } catch (const std::exception&) {
            }
            std::lock_guard lock(mutex);
            seen = now;
            told.notify_all();
        });
        ASSERT_TRUE(watch);
        // Waits for a value and not for a number of calls, since losing or remaking a folder may
        // be told more than once.
        const auto sees = [&](const std::optional<std::string>& value) {
            std::unique_lock lock(mutex);
            return told.wait_for(lock, std::chrono::seconds(5), [&] { return seen == value; });
        };

        c.away(folder);
        ASSERT_TRUE(sees(std::nullopt)) << "the folder's going was not told";
        // This write also has to make the folder again, and the watch must then follow the new
        // one.
        otherProgram.set("preferences.v1", "back");
        EXPECT_TRUE(sees("back")) << "a write in the folder made again was not told";
        otherProgram.set("preferences.v1", "again");
        EXPECT_TRUE(sees("again"));
    }
}

TEST(SettingsWatchTest, AMemoryWatchSeesChangesOfItsKeyUntilReleased) {
    MemorySettingsStore store;
    Calls calls;
    auto watch = store.watch("k", calls.counter());
    store.set("k", "a");
    store.set("other", "a");
    store.update("k", [](const std::optional<std::string>& stored) { return stored; }); // unchanged: nothing stored
    store.update("k", [](const std::optional<std::string>&) { return std::optional<std::string>("b"); });
    store.remove("k");
    // The three are "a", "b" and the removal. There is no wait, so the memory store must make its
    // calls before the change returns.
    EXPECT_EQ(calls.now(), 3);
    watch.release();
    store.set("k", "c");
    EXPECT_EQ(calls.now(), 3);
}
