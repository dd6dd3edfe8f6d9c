#include "settings/SettingsStore.h"

#include <gtest/gtest.h>

#include "test_support/TemporaryFolder.hpp"

#include <chrono>
#include <filesystem>
#include <condition_variable>
#include <mutex>

using namespace tavik::platform;
using tavik::test_support::TemporaryFolder;

namespace {

// Counts a watch's calls, from any thread.
struct Calls {
    std::mutex mutex;
    std::condition_variable changed;
    int count = 0;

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
    ASSERT_TRUE(calls.reach(1));
    watched.update("preferences.v1", [](const std::optional<std::string>& stored) { return *stored + "+mine"; });
    ASSERT_TRUE(calls.reach(2));
    // Another key, and then the key again: only the key's write is told.
    otherProgram.set("subtitle.position.v1", "x");
    otherProgram.set("preferences.v1", "again");
    ASSERT_TRUE(calls.reach(3));
    EXPECT_EQ(calls.now(), 3);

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
    std::filesystem::rename(folder.path() / "preferences.v1", folder.path() / "preferences.v1.unreadable");
    ASSERT_TRUE(calls.reach(3)) << "a move away was not told";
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
    EXPECT_EQ(calls.now(), 3);
    watch.release();
    store.set("k", "c");
    EXPECT_EQ(calls.now(), 3);
}
