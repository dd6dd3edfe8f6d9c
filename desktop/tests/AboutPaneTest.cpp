/*
 * Checks the build line and title of the About pane, first with build information made up by the
 * tests and then with what was compiled into the program.
 */
#include <gtest/gtest.h>

#include "updates/AboutPane.hpp"

using namespace TavikDesktop;
using TavikServices::JSON;

namespace {

// An absent argument leaves its entry out altogether, which is different from an entry of the
// wrong type.
JSON information(std::optional<JSON> version, std::optional<JSON> commit) {
    JSON::Object entries;
    if (version) entries.emplace("CFBundleShortVersionString", *version);
    if (commit) entries.emplace("TavikGitCommit", *commit);
    return JSON::object(std::move(entries));
}

} // namespace

// The commit is cut to seven characters, so sixteen hex digits become 0123456. In the last case
// the flag, the accented e and abcde make seven, and fgh is dropped.
TEST(AboutPane, BuildLineFromInformation) {
    struct Case {
        const char* name;
        JSON information;
        const char* line;
    };
    const Case cases[] = {
        {"release", information(JSON::string("1.4.0"), JSON::string("0123456789abcdef")), "1.4.0 (0123456)"},
        {"short commit shown whole", information(JSON::string("1.4.0"), JSON::string("abc")), "1.4.0 (abc)"},
        {"both missing", information(std::nullopt, std::nullopt), "\u2014 (\u2014)"},
        {"numbers count as missing", information(JSON::uint(14), JSON::integer(123)), "\u2014 (\u2014)"},
        {"not an object", JSON::string("1.4.0"), "\u2014 (\u2014)"},
        // Seven characters as the user sees them: each flag is one, though eight bytes long.
        {"grapheme clusters", information(JSON::string("2.0"), JSON::string("\U0001F1EB\U0001F1F7e\u0301abcdefgh")),
         "2.0 (\U0001F1EB\U0001F1F7e\u0301abcde)"},
    };
    for (const auto& c : cases) {
        AboutView view{DesktopBuildInfo::fromInformation(c.information)};
        EXPECT_EQ(view.buildLine(), c.line) << c.name;
    }
}

TEST(AboutPane, TitleFallsBackToItsKey) {
    EXPECT_EQ(AboutView{}.title(DesktopLocalization::english()), "Tavik");
}

// Asks only that the texts are not empty, since a missing value is shown as a dash.
TEST(AboutPane, CompiledInformationHoldsOnlyTexts) {
    const auto info = DesktopBuildInfo::current();
    EXPECT_FALSE(info.version.empty());
    EXPECT_FALSE(info.commit.empty());
}

TEST(AboutPane, ADevelopmentBuildShowsTheProjectsVersion) {
    const DesktopBuildInfo info = DesktopBuildInfo::current();
    EXPECT_EQ(info.version, TAVIK_PROJECT_VERSION);
    // Guards against the project version itself being the placeholder, which the comparison above
    // would accept.
    EXPECT_NE(info.version, DesktopBuildInfo::missing);
}
