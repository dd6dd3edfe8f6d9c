#pragma once

// The applications a user can choose as the audio source of a per-application capture: the
// running applications merged with those installed on the machine, one entry per identifier,
// sorted by name the way a file manager sorts ("App 2" before "App 10"). On Linux an application's
// identifier is its executable path (what the per-application capture matches), the installed
// applications are the ".desktop" entries of the XDG application folders, and this program is
// never listed. A running program counts as an application when it is a client of the sound
// server, shows a window, or has a desktop entry; shells, compilers and other helpers are left out.
// It follows the programs that start and end (`follow`).
//
// Main thread only. The folder scan (`load`) and the reads of the running programs that a start or
// an end brings run off the main thread. `refresh()`, and `choice()` for an application the list
// lacks, read the running programs on the main thread: the process table, the sound server's
// clients (a round trip to the server, bounded by the port's deadline) and the programs that show
// windows. The menus and the picker call them as they open.

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "Async/Async.hpp"
#include "audio/AudioPort.h"
#include "catalogue/ProgramWatch.hpp"
#include "clock/MainThread.h"
#include "settings/SettingsStore.h"

namespace TavikDesktop {

struct ApplicationChoice {
    std::string id;
    std::string name;
    std::optional<std::string> url; // the application's ".desktop" entry or install folder
    bool running = false;
    // Other names the application goes by: the sound server's ("application.name") or its desktop
    // entry's, when they differ from `name`. The search finds an application by any of them.
    std::vector<std::string> otherNames{};
    friend bool operator==(const ApplicationChoice&, const ApplicationChoice&) = default;
};

// Sorts by name with numeric runs compared by value; stable.
void sortByName(std::vector<ApplicationChoice>& choices);

// The ".desktop" applications under `folders` (searched recursively, later folders win for one
// identifier). An entry counts when its Type is Application, it is neither NoDisplay nor Hidden,
// and the program of its Exec line is found (absolute, or on `path`); its identifier is that
// program's resolved path. `own` is left out.
std::vector<ApplicationChoice> installedApplications(const std::vector<std::filesystem::path>& folders,
                                                     const std::optional<std::string>& own, const std::string& path);

// $XDG_DATA_DIRS (else /usr/local/share:/usr/share), then $XDG_DATA_HOME (else ~/.local/share), each
// with "applications" appended: the user's own entries are found last and win.
std::vector<std::filesystem::path> applicationFolders(const std::map<std::string, std::string>& environment);

struct RunningProgram {
    std::string id; // the program's path
    std::optional<std::string> name;
    std::optional<std::string> url;
    std::vector<std::string> otherNames{};
    // Neither a client of the sound server nor showing a window: an application only when a
    // desktop entry names its program.
    bool backgroundOnly = false;
    // `name` is only the program's file name: a desktop entry's name goes before it.
    bool nameIsFileName = false;
};

// The running programs of a process table, each once: a program with clients of the sound server is
// named as the first of them names itself (the others' names kept as other names), else by its file
// name; a program that is no client and shows no window in `windowPrograms` is background-only.
std::vector<RunningProgram> runningPrograms(const std::vector<tavik::platform::RunningApplication>& processes,
                                            const std::vector<tavik::platform::SoundServerClient>& clients,
                                            const std::set<std::string>& windowPrograms);

class DesktopApplications : public std::enable_shared_from_this<DesktopApplications> {
public:
    using RunningApplication = RunningProgram;
    struct Sources {
        std::function<std::vector<RunningApplication>()> running;
        std::optional<std::string> own;
        std::vector<std::filesystem::path> folders;
        std::string path; // $PATH, for the programs of Exec lines
        TavikServices::ExecutorRef background; // the scan; the shared pool when null
        ProgramWatch watch{}; // the programs that start and end; none: only refresh() looks again
        // Keeps the names applications were asked for under while they ran, for later runs
        // (key "application.names.v1"); none: for this run only.
        std::shared_ptr<tavik::platform::SettingsStore> names{};
    };
    // The running programs (the process table and the sound server's clients, with the programs
    // that show a window from `windowPrograms` when given), the XDG folders and this program's path.
    static Sources systemSources(std::function<std::set<std::string>()> windowPrograms = {});

    static std::shared_ptr<DesktopApplications> make(Sources sources = systemSources());

    const std::vector<ApplicationChoice>& choices() const noexcept { return choices_; }
    bool loading() const noexcept { return loading_; }
    bool loaded() const noexcept { return loaded_; }
    // Calls `changed` after every change of the list (a refresh, the scan, a program started or
    // ended) until the observation ends.
    tavik::platform::Observation observe(std::function<void()> changed);

    // Reads the running programs again, here and now (see above), and merges them.
    void refresh();
    // From now on every program that starts or ends is followed: the running programs are read again
    // off the main thread, and merged on `main`.
    void follow(std::shared_ptr<tavik::platform::MainExecutor> main);
    // The entry for `id`, or a new one remembered for the next refresh. An application that ran
    // keeps the name it was listed under while it ran, in this run and, through `names`, later ones
    // (paplay runs as the program pacat, yet stays "paplay").
    ApplicationChoice choice(const std::string& id);
    // Scans the installed applications once per catalogue; returns at once when a scan ran or runs.
    TavikServices::Async<void> load();

private:
    explicit DesktopApplications(Sources sources) : sources_(std::move(sources)) {}
    // Merges the running programs into the list and tells the observers.
    void merge(const std::vector<RunningApplication>& running);
    void changed();
    static TavikServices::Async<void> readRunning(std::weak_ptr<DesktopApplications> weak);

    Sources sources_;
    std::map<std::uint64_t, std::function<void()>> observers_;
    std::uint64_t nextObserver_ = 0;
    std::shared_ptr<tavik::platform::MainExecutor> main_;
    tavik::platform::Observation watch_;
    bool reading_ = false;
    bool readAgain_ = false;
    TavikServices::Task<void> readTask_;
    std::vector<ApplicationChoice> choices_;
    std::map<std::string, ApplicationChoice> installed_;
    // The names asked-for applications were listed under while they ran, newest last; read from
    // `names` once.
    void keepName(const std::string& id, const std::string& name);
    std::optional<std::string> keptName(const std::string& id);
    std::vector<std::pair<std::string, std::string>> keptNames_;
    bool keptNamesRead_ = false;
    std::map<std::string, std::string> namesSeenRunning_;
    bool loading_ = false;
    bool loaded_ = false;
};

} // namespace TavikDesktop
