/*
 * Tests the catalogue of applications offered for capture, which joins programs found in desktop
 * entries with programs running now and identifies each by its program path. A Tree supplies real
 * files for the scan, while running programs, windows, sound server clients and stored names come
 * in through Sources. Control follows one pattern: make builds the catalogue, refresh reads what
 * runs, load scans the folders, and choices or choice gives the result. Manual loops stand in for
 * the main and background threads, so a test decides when each part of the work happens. Lambdas
 * in Sources refer to the test's locals, which are declared before the catalogue and so outlive
 * it.
 */
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "catalogue/DesktopApplications.hpp"
#include "settings/ApplicationPicker.hpp"
#include "DesktopTestSupport.hpp"
#include "test_support/TemporaryFolder.hpp"

using namespace TavikDesktop;
namespace fs = std::filesystem;

namespace {

// A fresh folder tree with programs in "bin" and entries in "system" and "user".
struct Tree {
    tavik::test_support::TemporaryFolder temporary{"tavik-apps"};
    // Initialised from temporary, so it has to stay declared after it.
    fs::path root = temporary.path();
    Tree() {
        for (const char* folder : {"bin", "system/applications/sub", "user/applications"}) fs::create_directories(root / folder);
    }

    // Creates an executable file and returns its canonical path. The catalogue's identifiers are
    // compared with that path as text, so a symbolic link in the temporary folder's own path would
    // otherwise break the match.
    std::string program(const std::string& name) {
        auto file = root / "bin" / name;
        // The unnamed stream closes at the end of this statement, so the file is complete before
        // its permissions change.
        std::ofstream(file) << "#!/bin/sh\n";
        fs::permissions(file, fs::perms::owner_all);
        return fs::canonical(file).string();
    }
    // Writes the group header itself; the body holds just the keys. The folder must exist already,
    // as the stream does not create one.
    void entry(const std::string& folder, const std::string& file, const std::string& body) {
        std::ofstream(root / folder / file) << "[Desktop Entry]\n" << body;
    }
    // Later folders override earlier ones, so the user's folder comes last.
    std::vector<fs::path> folders() const { return {root / "system/applications", root / "user/applications"}; }
    std::string path() const { return (root / "bin").string(); }
};

// Flattens choices to their names in list order, with a star behind those that are running.
std::vector<std::string> names(const std::vector<ApplicationChoice>& choices) {
    std::vector<std::string> out;
    for (const auto& c : choices) out.push_back(c.name + (c.running ? "*" : ""));
    return out;
}

TEST(DesktopApplications, ScansDesktopEntries) {
    Tree tree;
    const std::string player = tree.program("player");
    // The program really exists, so that NoDisplay alone can be what keeps its entry out.
    tree.program("hidden");
    // Passed to the scan as the own program, which leaves itself out of the list.
    const std::string tavik = tree.program("tavik");
    tree.program("editor");
    tree.entry("system/applications", "player.desktop", "Type=Application\nName=Player\nExec=player %U\n");
    // Same file name as the system's entry: the two must end up as one application.
    tree.entry("user/applications", "player.desktop", "Type=Application\nName=My Player\nExec=player\n");
    // Covers a quoted absolute path and an entry in a subfolder.
    tree.entry("system/applications/sub", "app10.desktop", "Type=Application\nName=App 10\nExec=\"" + tree.program("app10") + "\"\n");
    // The program name is looked up in the given path without its argument.
    tree.entry("system/applications", "app2.desktop", "Type=Application\nName=App 2\nExec=app2 --x\n");
    tree.program("app2");
    tree.entry("system/applications", "hidden.desktop", "Type=Application\nName=Hidden\nNoDisplay=true\nExec=hidden\n");
    tree.entry("system/applications", "link.desktop", "Type=Link\nName=Link\nExec=player\n");
    tree.entry("system/applications", "missing.desktop", "Type=Application\nName=Missing\nExec=not-installed\n");
    tree.entry("system/applications", "tavik.desktop", "Type=Application\nName=Tavik\nExec=tavik\n");
    // This program exists as well; the upper-case ending is what excludes the entry.
    tree.entry("system/applications", "editor.DESKTOP", "Type=Application\nName=Editor\nExec=editor\n");

    auto found = installedApplications(tree.folders(), tavik, tree.path());
    sortByName(found);
    // Digits are compared as numbers: 2 comes before 10, where plain text order would put "App 10"
    // first.
    EXPECT_EQ(names(found), (std::vector<std::string>{"App 2", "App 10", "My Player"}));
    auto mine = std::find_if(found.begin(), found.end(), [&](const auto& c) { return c.id == player; });
    // Asserted, because the next check dereferences the iterator.
    ASSERT_NE(mine, found.end());
    EXPECT_EQ(mine->url, (tree.root / "user/applications/player.desktop").string()); // the user's entry wins
}

TEST(DesktopApplications, MergesRunningApplicationsAndScansOnce) {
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
    sources.own = "/usr/bin/tavik";
    sources.folders = tree.folders();
    sources.path = tree.path();
    auto catalogue = DesktopApplications::make(sources);
    // Counts the notices given while loading is true, which makes one per scan.
    const auto observing = catalogue->observe([&] {
        if (catalogue->loading()) ++scans;
    });
    catalogue->refresh();
    // Before the scan the player goes by its running name, and the own program is dropped from the
    // running list too.
    EXPECT_EQ(names(catalogue->choices()), (std::vector<std::string>{"player*"}));

    tavik::platform::ManualMainLoop loop;
    // The loop lives on the stack, so the shared pointer gets a deleter that does nothing.
    std::shared_ptr<tavik::platform::MainExecutor> main(&loop, [](auto*) {});
    auto first = TavikServices::spawn(main, catalogue->load());
    // Asked for while the first load is under way: it must join that scan and finish with it, not
    // start another.
    auto second = TavikServices::spawn(main, catalogue->load());
    while (!first.isDone()) loop.runUntilIdle();
    EXPECT_TRUE(second.isDone());
    EXPECT_EQ(scans, 1);
    EXPECT_TRUE(catalogue->loaded());
    // The running entry replaces the installed one.
    EXPECT_EQ(names(catalogue->choices()), (std::vector<std::string>{"player*", "Zoo"}));
    // A load after the scan finishes without scanning again, so the count below stays at 1.
    EXPECT_EQ(support::outcome(loop, catalogue->load()), "done");
    EXPECT_EQ(scans, 1);

    // An identifier nobody knows is described by its file name and listed from then on.
    auto unknown = catalogue->choice("/opt/tool/bin/recorder");
    EXPECT_EQ(unknown.name, "recorder");
    EXPECT_FALSE(unknown.running);
    catalogue->refresh();
    EXPECT_EQ(names(catalogue->choices()), (std::vector<std::string>{"player*", "recorder", "Zoo"}));
}

// A machine as a person sees it: shells, a compiler and helpers running beside the programs that play
// sound (paplay runs as the program pacat), show a window or have a desktop entry.
TEST(DesktopApplications, ListsApplicationsNotProcessesAndFindsThemByEveryName) {
    Tree tree;
    const std::string totem = tree.program("totem"), editor = tree.program("editor"), xterm = tree.program("xterm");
    const std::string pacat = tree.program("pacat"), unused = tree.program("unused"), own = tree.program("tavik");
    tree.entry("system/applications", "totem.desktop", "Type=Application\nName=Videos\nExec=totem %U\n");
    tree.entry("system/applications", "editor.desktop", "Type=Application\nName=Text Editor\nExec=editor\n");
    tree.entry("system/applications", "unused.desktop", "Type=Application\nName=Unused\nExec=unused\n");
    std::vector<tavik::platform::RunningApplication> processes;
    // The editor is running but has neither a window nor a sound client, and pacat appears as two
    // processes. The first six programs have no window, no client and no desktop entry.
    for (const std::string& program : {std::string("/usr/bin/bash"), std::string("/usr/bin/dash"), std::string("/usr/bin/sleep"),
                                       std::string("/usr/lib/gcc/x86_64-linux-gnu/12/cc1plus"), std::string("/usr/bin/Xvfb"),
                                       std::string("/memfd:sealed-42"), totem, editor, xterm, pacat, pacat, own})
        processes.push_back({program, std::nullopt, program});
    const std::vector<tavik::platform::SoundServerClient> clients{
        {pacat, "paplay"}, {pacat, "parec"}, {totem, "Totem Movie Player"}, {own, "Tavik"}};
    const std::set<std::string> windows{totem, xterm};

    DesktopApplications::Sources sources;
    sources.running = [&] { return runningPrograms(processes, clients, windows); };
    sources.own = own;
    sources.folders = tree.folders();
    sources.path = tree.path();
    tavik::platform::ManualMainLoop loop;
    std::shared_ptr<tavik::platform::MainExecutor> main(&loop, [](auto*) {});
    // Background work goes to the same loop, so running that one loop completes the scan.
    sources.background = main;
    auto catalogue = DesktopApplications::make(sources);
    catalogue->refresh();
    // Before the scan only the sound server's clients and the windows are known, by the names they give.
    EXPECT_EQ(names(catalogue->choices()), (std::vector<std::string>{"paplay*", "Totem Movie Player*", "xterm*"}));
    // With the desktop entries known, the editor joins the running applications although it plays
    // nothing and shows no window.
    EXPECT_EQ(support::outcome(loop, catalogue->load()), "done");

    struct Case {
        std::string search;
        bool runningOnly;
        std::vector<std::string> rows;
    };
    // Two rows show the full list with and without the running filter, which is what hides
    // "Unused". The searches match regardless of case and return the row under its shown name,
    // even when another name matched. The shells and helpers stay absent with the filter off, so
    // they are not in the catalogue at all.
    const Case cases[] = {
        {"", true, {"paplay*", "Text Editor*", "Totem Movie Player*", "xterm*"}},
        {"", false, {"paplay*", "Text Editor*", "Totem Movie Player*", "Unused", "xterm*"}},
        {"paplay", true, {"paplay*"}},             // the name the sound server gives
        {"parec", true, {"paplay*"}},              // another client of the same program
        {"movie", true, {"Totem Movie Player*"}},  // the sound server's name of an application with a desktop entry
        {"videos", true, {"Totem Movie Player*"}}, // its desktop entry's name
        {"bash", false, {}},
        {"cc1plus", false, {}},
        {"memfd", false, {}},
        {"sleep", false, {}},
        {"Xvfb", false, {}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(names(filteredApplicationChoices(catalogue->choices(), c.search, c.runningOnly)), c.rows)
            << '"' << c.search << '"' << c.runningOnly;
    // The identifier stays the program, which the capture of one application matches its streams against.
    auto paplay = filteredApplicationChoices(catalogue->choices(), "paplay", true);
    // Guards the two calls to front below, which need an entry.
    ASSERT_EQ(paplay.size(), 1u);
    EXPECT_EQ(paplay.front().id, pacat);
    // Two clients of one program make one row: the first gives the shown name, the second becomes
    // a further name to search by.
    EXPECT_EQ(paplay.front().otherNames, (std::vector<std::string>{"parec"}));
}

TEST(DesktopApplications, FoldersFollowTheXdgOrder) {
    // The relative folder is dropped. XDG lists the most important folder first, while the scan
    // lets later folders win, so the order is turned round and the home folder ends up last.
    auto folders = applicationFolders({{"XDG_DATA_DIRS", "/first:/second:relative"}, {"HOME", "/home/u"}});
    EXPECT_EQ(folders, (std::vector<fs::path>{"/second/applications", "/first/applications",
                                              "/home/u/.local/share/applications"}));
}

} // namespace

// paplay runs as the program pacat: once it ended it is still named as it was while it ran.
TEST(DesktopApplications, AnEndedApplicationKeepsTheNameItRanUnder) {
    std::vector<DesktopApplications::RunningApplication> running{{"/usr/bin/pacat", std::string("paplay"), std::nullopt}};
    DesktopApplications::Sources sources;
    // Returns the list as it stands at the time of the call, so clearing it later plays the end of
    // the program.
    sources.running = [&] { return running; };
    auto catalogue = DesktopApplications::make(sources);
    catalogue->refresh();
    // More than a check: asking for the name while the program runs is what the catalogue is later
    // expected to remember.
    EXPECT_EQ(catalogue->choice("/usr/bin/pacat").name, "paplay");
    running.clear();
    catalogue->refresh();
    // The program is no longer listed as running, yet its identifier can still be asked for.
    const auto ended = catalogue->choice("/usr/bin/pacat");
    EXPECT_EQ(ended.name, "paplay");
    EXPECT_FALSE(ended.running);
}

// The name an application was asked for under while it ran holds after a restart too, until it runs
// again under another; a store that cannot be read or written only loses it for later runs.
TEST(DesktopApplications, AnApplicationKeepsTheNameItRanUnderAcrossARestart) {
    auto store = std::make_shared<tavik::platform::MemorySettingsStore>();
    std::vector<DesktopApplications::RunningApplication> running{{"/usr/bin/pacat", std::string("paplay"), std::nullopt}};
    DesktopApplications::Sources sources;
    sources.running = [&] { return running; };
    sources.names = store;
    {
        // Lives in a block of its own, so it is gone before its successor is made.
        auto first = DesktopApplications::make(sources);
        first->refresh();
        EXPECT_EQ(first->choice("/usr/bin/pacat").name, "paplay"); // what the menus and the picker show
    }
    running.clear();
    // The store in sources is the one thing that carries the name over, as nothing runs under it
    // any more.
    auto restarted = DesktopApplications::make(sources);
    restarted->refresh();
    const auto ended = restarted->choice("/usr/bin/pacat");
    EXPECT_EQ(ended.name, "paplay");
    EXPECT_FALSE(ended.running);
    // An identifier without a remembered name gets the last part of its path.
    EXPECT_EQ(DesktopApplications::make(sources)->choice("/usr/bin/other").name, "other");

    running = {{"/usr/bin/pacat", std::string("pacat"), std::nullopt}};
    restarted->refresh();
    // The name of the current run replaces the remembered one; asking for it here is also what the
    // next catalogue relies on.
    EXPECT_EQ(restarted->choice("/usr/bin/pacat").name, "pacat");
    running.clear();
    EXPECT_EQ(DesktopApplications::make(sources)->choice("/usr/bin/pacat").name, "pacat");

    // Cut-off JSON must count as no stored names, not as an error that stops the catalogue.
    store->set("application.names.v1", "{\"names\": 3");
    EXPECT_EQ(DesktopApplications::make(sources)->choice("/usr/bin/pacat").name, "pacat") << "the file name";
}

// Followed, the list changes with every program that starts or ends, read off the main thread; many
// changes while a read runs make one more read, not one each.
TEST(DesktopApplications, FollowsProgramsThatStartAndEnd) {
    std::vector<DesktopApplications::RunningApplication> running{{"/usr/bin/player", std::string("Player"), std::nullopt}};
    int reads = 0;
    // The callback the catalogue hands to watch. The test calls it to play the watcher, and it is
    // empty while nobody follows.
    std::function<void(const ProgramChanges&)> scan;
    tavik::platform::ManualMainLoop loop;
    std::shared_ptr<tavik::platform::MainExecutor> main(&loop, [](auto*) {});
    // A loop apart from the main one: a read that waits for it can be told from one made on the
    // main thread.
    auto background = std::make_shared<tavik::platform::ManualMainLoop>();
    DesktopApplications::Sources sources;
    sources.running = [&] {
        ++reads;
        return running;
    };
    sources.background = background;
    sources.watch = [&](std::function<void(const ProgramChanges&)> changed) -> tavik::platform::Observation {
        scan = std::move(changed);
        // Ending the observation clears the callback, so no change is reported to a catalogue that
        // has stopped following.
        return tavik::platform::Observation([&] { scan = nullptr; });
    };
    auto catalogue = DesktopApplications::make(sources);
    int told = 0;
    const auto observing = catalogue->observe([&] { ++told; });
    catalogue->refresh();
    EXPECT_FALSE(scan) << "nothing is followed until asked";
    catalogue->follow(main);
    // An empty std::function would throw when called below, so the test stops here if follow did
    // not register.
    ASSERT_TRUE(scan);

    struct Step {
        const char* name;
        std::vector<DesktopApplications::RunningApplication> running;
        std::vector<std::string> listed;
    };
    const Step steps[] = {
        {"a program started",
         {{"/usr/bin/player", std::string("Player"), std::nullopt}, {"/usr/bin/editor", std::string("Editor"), std::nullopt}},
         {"Editor*", "Player*"}},
        {"one ended", {{"/usr/bin/editor", std::string("Editor"), std::nullopt}}, {"Editor*"}},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.name);
        running = step.running;
        const int before = reads, toldBefore = told;
        // Both steps report the same change, although in the second it is the player that has
        // ended: the list comes from a new read, not from the report.
        scan(ProgramChanges{{"/usr/bin/editor"}, {}}); // on the scan's thread
        loop.runUntilIdle();
        EXPECT_EQ(reads, before) << "not read on the main thread";
        // Work passes from one loop to the other and back, the read on the background and its
        // result on the main one, so both are run in turn several times.
        for (int turn = 0; turn < 4; ++turn) {
            background->runUntilIdle();
            loop.runUntilIdle();
        }
        EXPECT_EQ(reads, before + 1);
        EXPECT_EQ(names(catalogue->choices()), step.listed);
        // One notice per change, sent with the new list in place.
        EXPECT_EQ(told, toldBefore + 1);
    }

    const int before = reads;
    for (int i = 0; i < 5; ++i) {
        scan(ProgramChanges{{"/usr/bin/tool"}, {}});
        // The main loop handles each change on its own while the background one stands still, so
        // the first read stays pending throughout.
        loop.runUntilIdle();
    }
    for (int turn = 0; turn < 6; ++turn) {
        background->runUntilIdle();
        loop.runUntilIdle();
    }
    // One read for the first change and one more for the four that came while it was waiting.
    EXPECT_EQ(reads, before + 2);
}
