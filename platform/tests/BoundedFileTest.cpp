// Reads of files from outside: a regular file up to the bound reads whole, a larger one is refused
// with the bound named, a file that cannot be opened says why, and what is not a regular file (a
// named pipe above all, which would hold a blocking open for ever) is refused at once.

#include "files/BoundedFile.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "test_support/TemporaryFolder.hpp"

namespace tavik::platform {
namespace {

TEST(BoundedFile, ReadsUpToTheBoundAndRefusesPastIt) {
    const test_support::TemporaryFolder folder("bounded-file");
    struct Case {
        const char* what;
        std::size_t bytes; // written; none when SIZE_MAX
        std::size_t limit;
        std::string refusal; // empty: read whole
    };
    const Case cases[] = {
        {"empty", 0, 4, ""},
        {"at the bound", 4096, 4096, ""},
        {"one byte past it", 4097, 4096, "the file is larger than 4 KiB"},
        {"far past it, over several reads", 1 << 20, 100, "the file is larger than 100 bytes"},
        {"missing", SIZE_MAX, 4, "the file cannot be read (No such file or directory)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto path = folder / c.what;
        if (c.bytes != SIZE_MAX) std::ofstream(path, std::ios::binary) << std::string(c.bytes, 'x');
        const auto read = readBoundedFile(path, c.limit);
        if (c.refusal.empty()) {
            ASSERT_TRUE(std::holds_alternative<std::string>(read));
            EXPECT_EQ(std::get<std::string>(read).size(), c.bytes);
        } else {
            ASSERT_TRUE(std::holds_alternative<BoundedReadRefusal>(read));
            EXPECT_EQ(std::get<BoundedReadRefusal>(read).reason, c.refusal);
        }
    }
    EXPECT_EQ(byteSizeText(std::size_t{4} << 20), "4 MiB");
    EXPECT_EQ(byteSizeText(1), "1 byte");
}

// Each kind of file that is not a regular one is refused without waiting, through a link as well.
TEST(BoundedFile, RefusesWhatIsNotARegularFileWithoutBlocking) {
    const test_support::TemporaryFolder folder("bounded-file-kinds");
    const auto pipe = folder / "pipe";
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    std::filesystem::create_symlink(pipe, folder / "link-to-pipe");
    std::filesystem::create_directory(folder / "folder");
    const auto socketPath = folder / "socket";
    const int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(listener, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socketPath.c_str(), sizeof address.sun_path - 1);
    ASSERT_EQ(::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);

    const struct {
        std::filesystem::path path;
        const char* refusal;
    } cases[] = {
        {pipe, "the file is a named pipe, not a regular file"},
        {folder / "link-to-pipe", "the file is a named pipe, not a regular file"},
        {folder / "folder", "the file is a folder, not a regular file"},
        {socketPath, "the file cannot be read (No such device or address)"}, // a socket cannot be opened
        {"/dev/zero", "the file is a device, not a regular file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path.string());
        const auto read = readBoundedFile(c.path, 1024);
        ASSERT_TRUE(std::holds_alternative<BoundedReadRefusal>(read));
        EXPECT_EQ(std::get<BoundedReadRefusal>(read).reason, c.refusal);
        EXPECT_TRUE(std::holds_alternative<BoundedReadRefusal>(openRegularFile(c.path)));
    }
    ::close(listener);
}

TEST(BoundedFile, SaysWhyAFileCannotBeRead) {
    if (::geteuid() == 0) GTEST_SKIP() << "root reads every file whatever its permissions";
    const test_support::TemporaryFolder folder("bounded-file-permissions");
    const auto path = folder / "locked";
    std::ofstream(path) << "text";
    std::filesystem::permissions(path, std::filesystem::perms::none);
    const auto read = readBoundedFile(path, 1024);
    ASSERT_TRUE(std::holds_alternative<BoundedReadRefusal>(read));
    EXPECT_EQ(std::get<BoundedReadRefusal>(read).reason, "the file cannot be read (Permission denied)");
}

TEST(BoundedFile, AnOpenRegularFileKnowsItsSize) {
    const test_support::TemporaryFolder folder("bounded-file-open");
    std::ofstream(folder / "data", std::ios::binary) << std::string(1000, 'x');
    auto opened = openRegularFile(folder / "data");
    ASSERT_TRUE(std::holds_alternative<RegularFile>(opened));
    RegularFile file = std::move(std::get<RegularFile>(opened));
    EXPECT_EQ(file.size(), 1000u);
    EXPECT_GE(file.descriptor(), 0);
}

} // namespace
} // namespace tavik::platform
