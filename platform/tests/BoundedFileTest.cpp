// Whole-file reads with a bound: a file up to the bound reads whole, a larger one is refused with
// the bound named, and a file that cannot be opened says so.

#include "files/BoundedFile.h"

#include <gtest/gtest.h>

#include <fstream>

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
        {"missing", SIZE_MAX, 4, "the file cannot be read"},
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

} // namespace
} // namespace tavik::platform
