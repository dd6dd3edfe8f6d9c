/*
 * Checks the autostart entry that starts the application with the desktop session: where its
 * folder lies, how the executable's path is quoted, and how registering, unregistering and status
 * reads treat what is on the disk. The tests that write entries do so in a temporary home, away
 * from the user's own autostart folder. Status follows the disk and not the last call made, so an
 * entry removed between two calls is noticed.
 */
#include "autostart/LoginItem.h"

#include <gtest/gtest.h>

#include "test_support/TemporaryFolder.hpp"

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <system_error>
#include <vector>

using namespace tavik::platform;
namespace fs = std::filesystem;

using tavik::test_support::readFile;
using tavik::test_support::TemporaryFolder;

// XDG_CONFIG_HOME counts when it is absolute; a relative value is passed over for .config under
// HOME. A trailing slash on HOME makes no difference.
TEST(LoginItemTest, AutostartFolderFollowsTheBaseDirectoryRules) {
    struct Case {
        std::map<std::string, std::string> environment;
        std::string expected;
    } cases[] = {
        {{{"XDG_CONFIG_HOME", "/cfg"}, {"HOME", "/home/a"}}, "/cfg/autostart"},
        {{{"XDG_CONFIG_HOME", "relative"}, {"HOME", "/home/a"}}, "/home/a/.config/autostart"},
        {{{"HOME", "/home/a/"}}, "/home/a/.config/autostart"},
    };
    for (const Case& c : cases) EXPECT_EQ(AutostartLoginItem::standardDirectory(c.environment), c.expected);
}

// Two layers of escaping apply. Inside the quotes a backslash goes before a quote, backtick,
// dollar or backslash, and the desktop file's string rules then double each backslash: $ becomes
// \$ and then \\$. A percent sign is doubled because a single one starts a field code. A newline
// needs the string layer alone and becomes \n.
TEST(LoginItemTest, ExecQuotesThePathAsOneArgument) {
    struct Case {
        std::string path;
        std::string exec;
    } cases[] = {
        {"/usr/bin/tavik", R"("/usr/bin/tavik")"},
        {"/opt/My Apps/tavik", R"("/opt/My Apps/tavik")"},
        {"/opt/100%/tavik", R"("/opt/100%%/tavik")"},
        {"/opt/$HOME/`x`/tavik", R"("/opt/\\$HOME/\\`x\\`/tavik")"},
        {"/opt/a\"b/tavik", R"("/opt/a\\"b/tavik")"},
        {"/opt/a\\b/tavik", R"("/opt/a\\\\b/tavik")"}, // a literal backslash takes four
        {"/opt/a\nb", R"("/opt/a\nb")"},
    };
    for (const Case& c : cases) EXPECT_EQ(AutostartLoginItem::quotedExecArgument(c.path), c.exec) << c.path;
}

TEST(LoginItemTest, RegisterWritesTheEntryAndUnregisterRemovesIt) {
    TemporaryFolder home("tavik-autostart");
    const fs::path folder = home.path() / "autostart"; // created on the first registration
    AutostartLoginItem item(folder.string(), "tavik", "Tavik", "/opt/Tavik App/tavik");
    EXPECT_EQ(item.status(), LoginItemStatus::notRegistered);

    item.registerItem();
    EXPECT_EQ(item.status(), LoginItemStatus::enabled);
    // The whole text is compared, so a change to any line of the entry has to be made here too.
    EXPECT_EQ(readFile(folder / "tavik.desktop"), "[Desktop Entry]\nType=Application\nName=Tavik\n"
                                                  "Exec=\"/opt/Tavik App/tavik\"\nTerminal=false\n"
                                                  "X-GNOME-Autostart-enabled=true\n");
    EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator{}), 1); // no temporary left

    item.unregisterItem();
    EXPECT_FALSE(fs::exists(folder / "tavik.desktop"));
    EXPECT_EQ(item.status(), LoginItemStatus::notRegistered);
    EXPECT_NO_THROW(item.unregisterItem()); // already absent

    // Removed behind the application's back: the next status read sees it.
    item.registerItem();
    fs::remove(folder / "tavik.desktop");
    EXPECT_EQ(item.status(), LoginItemStatus::notRegistered);
}

TEST(LoginItemTest, UnwritableFolderFailsAndLeavesNothingBehind) {
    TemporaryFolder home("tavik-autostart");
    // A file in the folder's place makes the write fail for root as well, which permission bits
    // would not. The stream closes at the end of the statement, so the text is on disk before the
    // item runs.
    std::ofstream(home.path() / "autostart") << "a file where the folder should be";
    AutostartLoginItem item((home.path() / "autostart").string(), "tavik", "Tavik", "/usr/bin/tavik");
    EXPECT_THROW(item.registerItem(), std::system_error);
    EXPECT_EQ(readFile(home.path() / "autostart"), "a file where the folder should be");
}

// What stands under the entry's name may be no file the session can start; it reads as no entry.
// Switching it on replaces a broken link, and fails as any failed change does where a folder or a
// file stands in the way. Before, the read's error ended tavik-app as its settings window opened.
TEST(LoginItemTest, AnEntryThatCannotBeReadIsNotRegistered) {
    struct Case {
        const char* standing;
        std::function<void(const fs::path&)> make;
        bool registers;
    };
    // A link can give way to a new file of the same name. A folder cannot be replaced by a file,
    // and a file in the parent's place leaves nowhere to write.
    const std::vector<Case> cases{
        {"a folder", [](const fs::path& entry) { fs::create_directories(entry); }, false},
        {"a symbolic link to itself",
         [](const fs::path& entry) {
             // The link needs its parent folder to exist. Pointing at itself, it fails with a loop
             // error when followed, not as a plain missing file.
             fs::create_directories(entry.parent_path());
             fs::create_symlink(entry, entry);
         },
         true},
        {"a file in the autostart folder's place",
         [](const fs::path& entry) { std::ofstream(entry.parent_path()) << "a file where the folder should be"; }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.standing);
        TemporaryFolder home("tavik-autostart");
        const fs::path folder = home.path() / "autostart";
        c.make(folder / "tavik.desktop");
        AutostartLoginItem item(folder.string(), "tavik", "Tavik", "/usr/bin/tavik");
        // Starting from the opposite value makes the check below fail if status() throws and
        // assigns nothing.
        LoginItemStatus status = LoginItemStatus::enabled;
        EXPECT_NO_THROW(status = item.status());
        EXPECT_EQ(status, LoginItemStatus::notRegistered);
        if (c.registers) {
            EXPECT_NO_THROW(item.registerItem());
            EXPECT_EQ(item.status(), LoginItemStatus::enabled);
        } else {
            EXPECT_THROW(item.registerItem(), std::system_error);
        }
    }
}

TEST(LoginItemTest, RunningExecutableIsAnAbsolutePath) {
    const std::string path = AutostartLoginItem::runningExecutable();
    // front() needs a non-empty string, so an empty path ends the test here.
    ASSERT_FALSE(path.empty());
    EXPECT_EQ(path.front(), '/');
    EXPECT_TRUE(fs::exists(path));
}
