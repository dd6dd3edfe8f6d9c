/*
 * Checks a lock kept as a file on disk: its name and mode, re-entry by its holder, refusal of
 * other holders, and release. The tests look at the lock from outside, through a second open of
 * the same file with flock, and from inside, through further FileLock objects in the same or
 * another task. A lock lasts as long as its object, so the inner scopes and the optional decide
 * when each one is released.
 */
#include "Download/FileLock.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fcntl.h>
#include <filesystem>
#include <future>
#include <optional>
#include <sys/file.h>
#include <system_error>
#include <unistd.h>

#include "Async/Async.hpp"
#include "test_support/TemporaryFolder.hpp"

using namespace TavikOnDevice;
using namespace TavikServices;
namespace fs = std::filesystem;

namespace {

// Small values let a refused lock throw soon; 0644 is the mode that the first test reads back from
// the file.
const FileLock::Options kQuick{2, std::chrono::milliseconds(1), 0644};

class FileLockTest : public ::testing::Test {
protected:
    // Whether a holder other than this test's locks could take the lock file now.
    bool freeElsewhere(const fs::path& file) {
        // flock belongs to the open file, not to the process, so this new descriptor conflicts
        // with a lock held through another one. Without O_CREAT a missing file counts as not free.
        // Closing drops the lock if it was taken.
        int fd = ::open(file.c_str(), O_RDWR | O_CLOEXEC);
        bool free = fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0;
        if (fd >= 0) ::close(fd);
        return free;
    }
    tavik::test_support::TemporaryFolder folder{"tavik-lock"};
    fs::path root = folder / "root";
};

} // namespace

TEST_F(FileLockTest, TheLockFileGetsItsOwnExtensionAndStaysAfterRelease) {
    fs::path path = root / "transfers" / "tiny.lock";
    {
        // The mode holds whatever the process's umask.
        mode_t previous = ::umask(077);
        // Under umask 077 a plain creation with 0644 would end as 0600, and the check for group
        // and other read below would fail.
        FileLock lock(path, kQuick);
        ::umask(previous);
        EXPECT_EQ(lock.file(), root / "transfers" / "tiny.lock.lock");
        EXPECT_FALSE(freeElsewhere(lock.file()));
        EXPECT_EQ(fs::file_size(lock.file()), 0u);
        EXPECT_EQ(fs::status(lock.file()).permissions() & fs::perms::all,
                  fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
    }
    EXPECT_TRUE(fs::exists(root / "transfers" / "tiny.lock.lock"));
    EXPECT_TRUE(freeElsewhere(root / "transfers" / "tiny.lock.lock"));
}

TEST_F(FileLockTest, TheHolderReentersAndTheLastReleaseUnlocks) {
    fs::path path = root / "m.lock";
    // The optional lets the test release the outer lock at a chosen point, before the end of the
    // scope.
    std::optional<FileLock> outer(std::in_place, path, kQuick);
    {
        FileLock inner(path, kQuick);
        EXPECT_FALSE(freeElsewhere(inner.file()));
    }
    EXPECT_FALSE(freeElsewhere(outer->file())); // the outer level still holds it
    outer.reset();
    EXPECT_TRUE(freeElsewhere(root / "m.lock.lock"));
}

TEST_F(FileLockTest, AnotherTaskOrProcessHoldingItMakesTheLockFailAfterItsRetries) {
    fs::path path = root / "m.lock";
    auto taskHolding = [&] {
        // Ownership goes by task: the same thread of control could re-enter, a spawned task has to
        // be refused. A lock that it does get ends with the coroutine, so nothing is left held.
        return spawn(SerialExecutor::make(), [path]() -> Async<bool> {
            try {
                FileLock lock(path, kQuick);
                co_return true;
            } catch (const std::system_error&) {
                co_return false;
            }
        });
    };
    {
        FileLock held(path, kQuick);
        EXPECT_FALSE(taskHolding().get()); // another owner in this process
    }
    EXPECT_TRUE(taskHolding().get());

    // Another process's lock on the same file (a separate open file).
    int fd = ::open((root / "m.lock.lock").c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
    // The descriptor above stays open during this attempt; closing it releases the flock and the
    // next attempt succeeds.
    EXPECT_THROW(FileLock(path, kQuick), std::system_error);
    ::close(fd);
    EXPECT_NO_THROW(FileLock(path, kQuick));
}

TEST_F(FileLockTest, AFolderInTheWayIsAnError) {
    // The folder takes the very name that the lock file of "m.lock" would get.
    fs::create_directories(root / "m.lock.lock");
    EXPECT_THROW(FileLock(root / "m.lock", kQuick), std::system_error);
}
