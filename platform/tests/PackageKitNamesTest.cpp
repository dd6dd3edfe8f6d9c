// The PackageKit port's tables against PackageKit's own library: every name has PackageKit's value
// for it, and every value PackageKit's name.

#include "packages/PackageKitNames.h"

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <string>

using namespace tavik::platform::packagekit;

namespace {

// A name's index in its table is its enum value, which is why the loop counter can stand for the
// value in both directions. An entry inserted or moved shifts the ones after it and fails here.
TEST(PackageKitNames, EveryEntryIsPackageKitsOwn) {
    void* library = dlopen("libpackagekit-glib2.so.18", RTLD_NOW | RTLD_LOCAL);
    ASSERT_TRUE(library) << "PackageKit's library (libpackagekit-glib2-18, which scripts/setup installs): " << dlerror();
    struct Table {
        const char* kind; // PackageKit's functions are pk_KIND_enum_from_string and pk_KIND_enum_to_string
        std::span<const std::string_view> names;
    };
    const Table tables[] = {{"filter", filters},
                            {"transaction_flag", transactionFlags},
                            {"info", infos},
                            {"exit", exits},
                            {"error", errors}};
    for (const auto& table : tables) {
        SCOPED_TRACE(table.kind);
        using FromString = int (*)(const char*);
        using ToString = const char* (*)(int);
        // With kind "filter" this looks up pk_filter_enum_from_string. The symbols have no
        // declarations here, so the casts supply the signatures, with the enums passed as int.
        auto fromString = reinterpret_cast<FromString>(dlsym(library, ("pk_" + std::string(table.kind) + "_enum_from_string").c_str()));
        auto toString = reinterpret_cast<ToString>(dlsym(library, ("pk_" + std::string(table.kind) + "_enum_to_string").c_str()));
        ASSERT_TRUE(fromString && toString);
        for (std::size_t value = 0; value < table.names.size(); ++value) {
            const std::string name(table.names[value]);
            EXPECT_EQ(fromString(name.c_str()), static_cast<int>(value)) << name;
            // Wrapped in a string so that the characters are compared, not the pointers.
            EXPECT_EQ(std::string(toString(static_cast<int>(value))), name) << value;
        }
    }
    dlclose(library);
}

TEST(PackageKitNames, ABitfieldReadsAsPackageKitSpellsIt) {
    EXPECT_EQ(bitfieldNames(filters, bit(valueOf(filters, "~installed")) | bit(valueOf(filters, "newest"))),
              "~installed;newest");
    // Bit 14 is given by number: basename has to sit at index 14 of filters.
    EXPECT_EQ(bitfieldNames(filters, bit(valueOf(filters, "~installed")) | bit(14)), "~installed;basename");
    EXPECT_EQ(bitfieldNames(transactionFlags, bit(valueOf(transactionFlags, "only-trusted"))), "only-trusted");
    // An empty set is spelled out as a word, not as an empty string.
    EXPECT_EQ(bitfieldNames(transactionFlags, 0), "none");
    // A bit past the end of the table has no name and is written as its number. Bit 40 also needs
    // a mask wider than 32 bits.
    EXPECT_EQ(bitfieldNames(filters, bit(40)), "40");
}

} // namespace
