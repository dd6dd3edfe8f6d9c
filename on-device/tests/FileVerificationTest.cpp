/*
 * Checks the comparison of a file on disk with an expected size and digest, either SHA-256 or git
 * blob id. Each test writes its files into a temporary folder and calls `verify`, whose outcomes
 * are kept apart: a mismatch or a missing file is false, an unreadable file throws a system error,
 * and a cancelled task throws TaskCancelled. Small files have fixed digests, while the large one
 * is compared with what the system's own tools print.
 */
#include "Download/FileVerification.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <system_error>
#include <unistd.h>

#include "Async/Async.hpp"
#include "test_support/TemporaryFolder.hpp"

using namespace TavikOnDevice;
using namespace TavikServices;
namespace fs = std::filesystem;

namespace {

// "hello\n": its SHA-256 and its git blob id (what `git hash-object` prints).
constexpr const char* kHelloSHA256 = "5891b5b522d5df086d0ff0b110fbd9d21bb4fc7163af34d08286a2e846f6be03";
constexpr const char* kHelloBlob = "ce013625030ba8dba906f756967f9e9ca394464a";

class FileVerification : public ::testing::Test {
protected:
    // Gives "locked" its permissions back after the test that removes them. The other tests have
    // no such file, hence the ignored error.
    void TearDown() override {
        std::error_code ignored;
        fs::permissions(folder / "locked", fs::perms::owner_all, ignored);
    }
    fs::path write(const std::string& name, const std::string& content) {
        fs::path path = folder / name;
        std::ofstream(path, std::ios::binary) << content;
        return path;
    }
    // Has to be declared before `folder`, which is initialised from its path.
    tavik::test_support::TemporaryFolder temporary{"tavik-verify"};
    fs::path folder = temporary.path();
};

} // namespace

TEST_F(FileVerification, ComparesSizeThenTheDigestOfTheKindAsked) {
    fs::path hello = write("hello", "hello\n");
    fs::path empty = write("empty", "");
    std::string upper = kHelloBlob;
    // The cast to unsigned char is needed because toupper is undefined for negative char values.
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    struct Case {
        const char* name;
        fs::path path;
        std::int64_t size;
        std::string hash;
        bool sha256;
        bool matches;
    };
    // "hello\n" has 6 bytes, so expecting 7 must fail even with the right digest. "hellO\n" also
    // has 6, so there the digest has to tell. The flag picks the digest, not the length of the
    // text: a 40-digit blob id tested as SHA-256 is a mismatch, not a reason to try the other
    // kind.
    const Case cases[] = {
        {"content as SHA-256", hello, 6, kHelloSHA256, true, true},
        {"content as git blob", hello, 6, kHelloBlob, false, true},
        {"blob id tested as SHA-256", hello, 6, kHelloBlob, true, false},
        {"SHA-256 tested as blob", hello, 6, kHelloSHA256, false, false},
        {"upper-case expected digest", hello, 6, upper, false, true},
        {"one byte short of the expected size", hello, 7, kHelloSHA256, true, false},
        {"missing file", folder / "absent", 6, kHelloSHA256, true, false},
        {"other content", write("other", "hellO\n"), 6, kHelloSHA256, true, false},
        {"empty content as SHA-256", empty, 0, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855", true, true},
        {"empty content as blob", empty, 0, "e69de29bb2d1d6434b8b29ae775ad8c2e48c5391", false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(verify(c.path, c.size, c.hash, c.sha256), c.matches);
    }
}

TEST_F(FileVerification, FilesLargerThanOnePieceAreDigestedWhole) {
    // 2.5 MiB of a non-repeating pattern, checked against the system's own digest tools.
    std::string content;
    // 5 << 19 is 2,621,440 bytes, or 2.5 MiB. The text runs "0,1,2," and so on, so pieces that
    // were skipped or swapped would change the digest.
    for (int i = 0; content.size() < (5u << 19); ++i) content += std::to_string(i) + ",";
    fs::path path = write("large", content);
    std::int64_t size = static_cast<std::int64_t>(content.size());
    auto firstWord = [](const std::string& command) {
        std::string out;
        if (FILE* pipe = ::popen(command.c_str(), "r")) {
            char buffer[128];
            while (std::fgets(buffer, sizeof buffer, pipe)) out += buffer;
            ::pclose(pipe);
        }
        // sha256sum prints the digest, blanks and the path; git prints the digest and a line end.
        // Cutting at the first blank or line end serves both, and a command that prints nothing
        // gives an empty string.
        return out.substr(0, out.find_first_of(" \n"));
    };
    std::string sha256 = firstWord("sha256sum '" + path.string() + "'");
    std::string blob = firstWord("git hash-object '" + path.string() + "'");
    // Stops here if the tool gave no digest, before its output is used as the expected value.
    ASSERT_EQ(sha256.size(), 64u);
    EXPECT_TRUE(verify(path, size, sha256, true));
    ASSERT_EQ(blob.size(), 40u);
    EXPECT_TRUE(verify(path, size, blob, false));

    std::string changed = content;
    // The last character is a comma, so this is the last digit of the last number. Flipping its
    // lowest bit, as from '4' to '5', keeps the size and leaves the difference to the digest.
    changed[changed.size() - 2] ^= 1; // in the last piece
    EXPECT_FALSE(verify(write("changed", changed), size, sha256, true));
}

TEST_F(FileVerification, AnUnreadableFileThrows) {
    if (::geteuid() == 0) GTEST_SKIP() << "root reads any file";
    fs::path path = write("locked", "hello\n");
    fs::permissions(path, fs::perms::none);
    EXPECT_THROW(verify(path, 6, kHelloSHA256, true), std::system_error);
}

TEST_F(FileVerification, ACancelledTaskStopsBeforeTheNextPiece) {
    fs::path path = write("hello", "hello\n");
    std::promise<void> cancelled;
    // A shared future can be copied into the task and waited on through the const copy that the
    // lambda holds.
    auto ready = cancelled.get_future().share();
    auto task = spawn(SerialExecutor::make(), [=]() -> Async<bool> {
        ready.wait();
        co_return verify(path, 6, kHelloSHA256, true);
    });
    // The order matters: the task waits until the promise is set, so `verify` starts with the
    // cancellation already in place, whatever the timing of the threads.
    task.cancel();
    cancelled.set_value();
    EXPECT_THROW(task.get(), TaskCancelled);

    // The same call without a cancellation succeeds, so the throw above came from the cancellation
    // and not from the file.
    auto running = spawn(SerialExecutor::make(), [=]() -> Async<bool> { co_return verify(path, 6, kHelloSHA256, true); });
    EXPECT_TRUE(running.get());
}
