/*
 * Builds throwaway folder trees of fake programs and desktop entries and checks the application
 * list made from them. One test scans the folders directly, another drives a catalogue that begins
 * with the running applications and adds the installed ones through an asynchronous load, and the
 * last derives the folder list from environment variables. Folder order carries meaning: where two
 * folders describe the same application, the later folder wins.
 */
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "catalogue/ApplicationCatalogue.hpp"
#include "DesktopTestSupport.hpp"
#include "test_support/TemporaryFolder.hpp"

using namespace TavikDesktop;
namespace fs = std::filesystem;

namespace {

// A fresh folder tree with programs in "bin" and entries in "system" and "user".
struct Tree {
    // Must stay above root: members are initialised in declaration order, and root is read from
    // this folder.
    tavik::test_support::TemporaryFolder temporary{"tavik-apps"};
    fs::path root = temporary.path();
    Tree() {
        for (const char* folder : {"bin", "system/applications/sub", "user/applications"}) fs::create_directories(root / folder);
    }

    // Returns the resolved path, the form in which a choice's id is compared. The temporary stream
    // closes at the end of its statement, so the file exists before its permissions change and
    // before canonical, which throws for a missing file.
    std::string program(const std::string& name) {
        auto file = root / "bin" / name;
        std::ofstream(file) << "#!/bin/sh\n";
        fs::permissions(file, fs::perms::owner_all);
        return fs::canonical(file).string();
    }
    void entry(const std::string& folder, const std::string& file, const std::string& body) {
        std::ofstream(root / folder / file) << "[Desktop Entry]\n" << body;
    }
    std::vector<fs::path> folders() const { return {root / "system/applications", root / "user/applications"}; }
    std::string path() const { return (root / "bin").string(); }
};

// A trailing star marks a running application, so one comparison covers names, order and running
// state.
std::vector<std::string> names(const std::vector<ApplicationChoice>& choices) {
    std::vector<std::string> out;
    for (const auto& c : choices) out.push_back(c.name + (c.running ? "*" : ""));
    return out;
}

TEST(ApplicationCatalogue, ScansDesktopEntries) {
    Tree tree;
    const std::string player = tree.program("player");
    // The program exists so that NoDisplay=true, not a missing executable, is what keeps its entry
    // out. Likewise editor is installed, which leaves the .DESKTOP suffix as the reason for its
    // absence.
    tree.program("hidden");
    const std::string tavik = tree.program("tavik");
    tree.program("editor");
    tree.entry("system/applications", "player.desktop", "Type=Application\nName=Player\nExec=player %U\n");
    tree.entry("user/applications", "player.desktop", "Type=Application\nName=My Player\nExec=player\n");
    // Found only if the scan enters subfolders and strips the quotes around the path.
    tree.entry("system/applications/sub", "app10.desktop", "Type=Application\nName=App 10\nExec=\"" + tree.program("app10") + "\"\n");
    tree.entry("system/applications", "app2.desktop", "Type=Application\nName=App 2\nExec=app2 --x\n");
    tree.program("app2");
    tree.entry("system/applications", "hidden.desktop", "Type=Application\nName=Hidden\nNoDisplay=true\nExec=hidden\n");
    tree.entry("system/applications", "link.desktop", "Type=Link\nName=Link\nExec=player\n");
    tree.entry("system/applications", "missing.desktop", "Type=Application\nName=Missing\nExec=not-installed\n");
    tree.entry("system/applications", "tavik.desktop", "Type=Application\nName=Tavik\nExec=tavik\n");
    tree.entry("system/applications", "editor.DESKTOP", "Type=Application\nName=Editor\nExec=editor\n");

    auto found = installedApplications(tree.folders(), tavik, tree.path());
    sortByName(found);
    // Nine entries leave three: the two player entries become one, and five others drop out.
    // Numbers in names sort by value, so App 2 precedes App 10, where plain text order would
    // reverse them.
    EXPECT_EQ(names(found), (std::vector<std::string>{"App 2", "App 10", "My Player"}));
    auto mine = std::find_if(found.begin(), found.end(), [&](const auto& c) { return c.id == player; });
    ASSERT_NE(mine, found.end());
    EXPECT_EQ(mine->url, (tree.root / "user/applications/player.desktop").string()); // the user's entry wins
}

TEST(ApplicationCatalogue, MergesRunningApplicationsAndScansOnce) {
    Tree tree;
    const std::string player = tree.program("player");
    tree.entry("system/applications", "player.desktop", "Type=Application\nName=Player\nExec=player\n");
    tree.entry("system/applications", "zoo.desktop", "Type=Application\nName=Zoo\nExec=" + tree.program("zoo") + "\n");
    int scans = 0;
    DesktopApplications::Sources sources;
    sources.running = [&] {
        return std::vector<DesktopApplications::RunningApplication>{
            {player, std::string("player"), std::nullopt}, {"/usr/bin/tavik", std::string("tavik"), std::nullopt}};
    };
    // Equals the second running path, which keeps tavik out of the lists below.
    sources.own = "/usr/bin/tavik";
    sources.folders = tree.folders();
    sources.path = tree.path();
    auto catalogue = DesktopApplications::make(sources);
    catalogue->didChange = [&] {
        // Change notices that arrive during loading are how the test tells one scan from two.
        if (catalogue->loading()) ++scans;
    };
    catalogue->refresh();
    // Refreshing alone does not read the folders, so Zoo is still absent.
    EXPECT_EQ(names(catalogue->choices()), (std::vector<std::string>{"player*"}));

    tavik::platform::ManualMainLoop loop;
    // The loop lives on the stack, so the shared pointer gets a deleter that does nothing.
    std::shared_ptr<tavik::platform::MainExecutor> main(&loop, [](auto*) {});
    auto first = TavikServices::spawn(main, catalogue->load());
    // Requested before the loop runs, it shares the first load's scan and is done when the first
    // is.
    auto second = TavikServices::spawn(main, catalogue->load());
    while (!first.isDone()) loop.runUntilIdle();
    EXPECT_TRUE(second.isDone());
    EXPECT_EQ(scans, 1);
    EXPECT_TRUE(catalogue->loaded());
    // The running entry replaces the installed one.
    EXPECT_EQ(names(catalogue->choices()), (std::vector<std::string>{"player*", "Zoo"}));
    EXPECT_EQ(support::outcome(loop, catalogue->load()), "done");
    EXPECT_EQ(scans, 1);

    // An identifier nobody knows is described by its file name and listed from then on.
    auto unknown = catalogue->choice("/opt/tool/bin/recorder");
    EXPECT_EQ(unknown.name, "recorder");
    EXPECT_FALSE(unknown.running);
    catalogue->refresh();
    // The order ignores case: by byte value the capital Z would put Zoo first.
    EXPECT_EQ(names(catalogue->choices()), (std::vector<std::string>{"player*", "recorder", "Zoo"}));
}

TEST(ApplicationCatalogue, FoldersFollowTheXdgOrder) {
    // The relative folder is dropped and the rest reversed, with the home folder last, so /first
    // overrides /second and the user's own entries override both.
    auto folders = applicationFolders({{"XDG_DATA_DIRS", "/first:/second:relative"}, {"HOME", "/home/u"}});
    EXPECT_EQ(folders, (std::vector<fs::path>{"/second/applications", "/first/applications",
                                              "/home/u/.local/share/applications"}));
}

} // namespace
