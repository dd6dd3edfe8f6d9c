/*
 * Builds one list of selectable programs from two readings: the desktop entry files under the XDG
 * folders, and a snapshot of the process table joined with the sound server's clients. The
 * executable's path is the key that joins them. load() fills installed_ on a background executor
 * and then refreshes; merge() lays a running snapshot over a copy of installed_, sorts it,
 * replaces choices_ and calls the observers. follow() turns program starts and ends into further
 * reads, one at a time. choice() answers for one identifier and stores an unlisted one in
 * installed_, so that later merges keep it.
 */
#include "catalogue/DesktopApplications.hpp"

#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include <unicode/coll.h>

#include "Audio/AudioDevices.hpp"
#include "environment/ProcessEnvironment.h"
#include "Records/Json.hpp"
#include "settings/SettingsStore.h"

namespace TavikDesktop {

namespace fs = std::filesystem;
using namespace TavikServices;

namespace {

// Empty parts are dropped, so "/a::/b:" gives just "/a" and "/b" and a stray colon in a path list
// never stands for the current folder.
std::vector<std::string> split(const std::string& text, char separator) {
    std::vector<std::string> parts;
    std::stringstream stream(text);
    std::string part;
    while (std::getline(stream, part, separator))
        if (!part.empty()) parts.push_back(part);
    return parts;
}

// The program an Exec line starts: its first word, unquoted, resolved on `path`.
std::optional<std::string> program(const std::string& exec, const std::string& path) {
    std::string word;
    std::size_t i = 0;
    while (i < exec.size() && exec[i] == ' ') ++i;
    // A quoted program may contain spaces: "/opt/My App/run" %U in quotes as shown yields /opt/My
    // App/run, while an unquoted word ends at the first space.
    if (i < exec.size() && exec[i] == '"') {
        for (++i; i < exec.size() && exec[i] != '"'; ++i) {
            // A backslash inside the quotes is dropped and the character after it is taken
            // literally, so an escaped quote does not end the word.
            if (exec[i] == '\\' && i + 1 < exec.size()) ++i;
            word.push_back(exec[i]);
        }
    } else {
        for (; i < exec.size() && exec[i] != ' '; ++i) word.push_back(exec[i]);
    }
    if (word.empty()) return std::nullopt;
    std::error_code error;
    auto resolve = [&](const fs::path& candidate) -> std::optional<std::string> {
        if (!fs::is_regular_file(candidate, error) || ::access(candidate.c_str(), X_OK) != 0) return std::nullopt;
        // Symbolic links are followed, so two entries that reach one executable through different
        // links get the same identifier.
        auto resolved = fs::canonical(candidate, error);
        if (error) return std::nullopt;
        return resolved.string();
    };
    // A word with a slash is never searched on `path`: an absolute one is resolved directly and a
    // relative one such as bin/tool is refused.
    if (word.find('/') != std::string::npos) return word.front() == '/' ? resolve(word) : std::nullopt;
    for (const auto& folder : split(path, ':'))
        if (auto found = resolve(fs::path(folder) / word)) return found;
    return std::nullopt;
}

// The [Desktop Entry] group's keys (the unlocalised ones).
std::map<std::string, std::string> desktopEntry(const fs::path& file) {
    std::map<std::string, std::string> keys;
    std::ifstream in(file);
    std::string line;
    bool inEntry = false;
    while (std::getline(in, line)) {
        // Files with CRLF line ends would otherwise fail the exact group comparison below and
        // carry a '\r' in their values.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty() || line[0] == '#') continue;
        if (line[0] == '[') {
            // Any other group header, such as [Desktop Action new-window], switches reading off
            // again, so that an action's Name or Exec cannot stand in for the application's.
            inEntry = line == "[Desktop Entry]";
            continue;
        }
        if (!inEntry) continue;
        auto equals = line.find('=');
        if (equals == std::string::npos) continue;
        std::string key = line.substr(0, equals), value = line.substr(equals + 1);
        while (!key.empty() && key.back() == ' ') key.pop_back();
        while (!value.empty() && value.front() == ' ') value.erase(value.begin());
        // emplace keeps the first value when a key is repeated. A localised key such as Name[de]
        // is stored under its full text and so does not touch Name.
        keys.emplace(key, value);
    }
    return keys;
}

} // namespace

void sortByName(std::vector<ApplicationChoice>& choices) {
    UErrorCode status = U_ZERO_ERROR;
    // The POSIX locale collates in code-point order; names sort by the root order then.
    icu::Locale locale = icu::Locale::getDefault();
    if (std::string_view(locale.getName()).find("POSIX") != std::string_view::npos) locale = icu::Locale::getRoot();
    std::unique_ptr<icu::Collator> collator(icu::Collator::createInstance(locale, status));
    if (U_SUCCESS(status)) {
        collator->setAttribute(UCOL_NUMERIC_COLLATION, UCOL_ON, status);
        // At secondary strength accents count but case does not. Names that differ only in case
        // compare equal and keep their incoming order through the stable sort.
        collator->setStrength(icu::Collator::SECONDARY);
    }
    std::stable_sort(choices.begin(), choices.end(), [&](const ApplicationChoice& a, const ApplicationChoice& b) {
        // `status` covers both creating the collator and setting its attribute; if either failed,
        // plain byte order is used and the collator, which may be null, is not touched.
        if (!U_SUCCESS(status)) return a.name < b.name;
        UErrorCode compared = U_ZERO_ERROR;
        return collator->compareUTF8(a.name, b.name, compared) == UCOL_LESS;
    });
}

std::vector<fs::path> applicationFolders(const std::map<std::string, std::string>& environment) {
    auto value = [&](const char* name) -> std::string {
        auto found = environment.find(name);
        return found == environment.end() ? std::string() : found->second;
    };
    std::vector<fs::path> folders;
    std::string dataDirs = value("XDG_DATA_DIRS");
    // With "/a:/b" the result is /b/applications, /a/applications and then the user's folder,
    // because installedApplications() lets a later folder overwrite an earlier one.
    std::vector<std::string> system = split(dataDirs.empty() ? "/usr/local/share:/usr/share" : dataDirs, ':');
    // XDG_DATA_DIRS lists the most important folder first: scan it last so that it wins.
    for (auto it = system.rbegin(); it != system.rend(); ++it)
        if (fs::path(*it).is_absolute()) folders.push_back(fs::path(*it) / "applications");
    std::string home = value("XDG_DATA_HOME");
    // A relative XDG_DATA_HOME is treated like an unset one. Without HOME as well, no user folder
    // is added.
    if (home.empty() || !fs::path(home).is_absolute()) home = value("HOME").empty() ? "" : value("HOME") + "/.local/share";
    if (!home.empty()) folders.push_back(fs::path(home) / "applications");
    return folders;
}

std::vector<ApplicationChoice> installedApplications(const std::vector<fs::path>& folders,
                                                     const std::optional<std::string>& own, const std::string& path) {
    // Keyed by the resolved program, so the result holds one entry per executable, in identifier
    // order. Ordering by name is left to merge().
    std::map<std::string, ApplicationChoice> found;
    for (const auto& folder : folders) {
        std::error_code error;
        fs::recursive_directory_iterator walk(folder, fs::directory_options::skip_permission_denied, error);
        // A folder that does not exist or cannot be opened is passed over; the remaining folders
        // are still scanned.
        if (error) continue;
        for (auto end = fs::recursive_directory_iterator(); walk != end; walk.increment(error)) {
            // A failed step ends the walk of this folder only, and what was found before it stays
            // in the result.
            if (error) break;
            const fs::path& file = walk->path();
            if (file.extension() != ".desktop") continue;
            auto keys = desktopEntry(file);
            auto get = [&](const char* key) { return keys.count(key) ? keys.at(key) : std::string(); };
            // A missing key reads as an empty string, so an entry without Type is skipped while
            // one without NoDisplay or Hidden passes.
            if (get("Type") != "Application" || get("NoDisplay") == "true" || get("Hidden") == "true") continue;
            auto id = program(get("Exec"), path);
            if (!id || (own && *id == *own)) continue;
            std::string name = get("Name").empty() ? file.stem().string() : get("Name");
            // Assignment rather than emplace is what makes the later entry win, both across
            // folders and within one.
            found[*id] = ApplicationChoice{*id, name, file.string(), false};
        }
    }
    std::vector<ApplicationChoice> choices;
    for (auto& [id, choice] : found) choices.push_back(std::move(choice));
    return choices;
}

std::vector<RunningProgram> runningPrograms(const std::vector<tavik::platform::RunningApplication>& processes,
                                            const std::vector<tavik::platform::SoundServerClient>& clients,
                                            const std::set<std::string>& windowPrograms) {
    std::map<std::string, std::vector<std::string>> names;
    for (const auto& client : clients) {
        // The lookup creates an element even for a client that gives no name. That element is what
        // later marks the program as a sound client, so it must be made before the name is tested.
        auto& known = names[client.executable];
        if (!client.name.empty() && std::find(known.begin(), known.end(), client.name) == known.end())
            known.push_back(client.name);
    }
    std::vector<RunningProgram> programs;
    std::set<std::string> seen;
    for (const auto& process : processes) {
        // Processes without an identifier are skipped, and of several processes with one path only
        // the first contributes its location.
        if (!process.id || !seen.insert(*process.id).second) continue;
        RunningProgram program{*process.id, std::nullopt, process.location};
        auto client = names.find(*process.id);
        // A program whose clients all have empty names is still found here, yet takes its file
        // name, as a program with no client does.
        if (client != names.end() && !client->second.empty()) {
            program.name = client->second.front();
            program.otherNames.assign(client->second.begin() + 1, client->second.end());
        } else {
            program.name = fs::path(*process.id).filename().string();
            program.nameIsFileName = true;
        }
        // Tests for the map element, not for a name: a nameless sound client is not
        // background-only.
        program.backgroundOnly = client == names.end() && !windowPrograms.count(*process.id);
        programs.push_back(std::move(program));
    }
    return programs;
}

DesktopApplications::Sources DesktopApplications::systemSources(std::function<std::set<std::string>()> windowPrograms) {
    Sources sources;
    auto environment = tavik::platform::processEnvironment();
    sources.running = [windowPrograms = std::move(windowPrograms)] {
        // The port is asked for inside the lambda, so each read obtains it anew and takes fresh
        // lists of processes and clients.
        auto port = defaultAudioPort();
        return runningPrograms(port->runningApplications(), port->soundServerClients(),
                               windowPrograms ? windowPrograms() : std::set<std::string>{});
    };
    sources.own = defaultAudioPort()->ownApplicationID();
    sources.folders = applicationFolders(environment);
    sources.path = environment.count("PATH") ? environment.at("PATH") : "/usr/local/bin:/usr/bin:/bin";
    sources.watch = systemProgramWatch();
    sources.names = std::make_shared<tavik::platform::FileSettingsStore>(
        tavik::platform::FileSettingsStore::standardDirectory(environment));
    return sources;
}

std::shared_ptr<DesktopApplications> DesktopApplications::make(Sources sources) {
    // The constructor is private, which std::make_shared could not reach. The shared_ptr must
    // exist before weak_from_this() or shared_from_this() is of use.
    return std::shared_ptr<DesktopApplications>(new DesktopApplications(std::move(sources)));
}

namespace {

// Keeps three rules for otherNames: no empty name, no duplicate, and nothing equal to the current
// `name`. The main name must therefore be settled before this is called.
void addName(ApplicationChoice& choice, const std::string& name) {
    if (name.empty() || name == choice.name) return;
    if (std::find(choice.otherNames.begin(), choice.otherNames.end(), name) == choice.otherNames.end())
        choice.otherNames.push_back(name);
}

} // namespace

tavik::platform::Observation DesktopApplications::observe(std::function<void()> changed) {
    const std::uint64_t key = nextObserver_++;
    observers_[key] = std::move(changed);
    // The observation holds the catalogue weakly, so it may outlive it; ending it then does
    // nothing.
    std::weak_ptr<DesktopApplications> weak = weak_from_this();
    return tavik::platform::Observation([weak, key] {
        if (auto self = weak.lock()) self->observers_.erase(key);
    });
}

void DesktopApplications::changed() {
    // Iterating over the copy also means that observers added during the loop first hear of the
    // next change.
    auto observers = observers_; // an observer may release its holder
    for (auto& [key, observer] : observers)
        if (observer) observer();
}

void DesktopApplications::follow(std::shared_ptr<tavik::platform::MainExecutor> main) {
    // Following starts at most once: a second call, a missing watch or a null executor leaves
    // everything as it is.
    if (!sources_.watch || watch_ || !main) return;
    main_ = std::move(main);
    std::weak_ptr<DesktopApplications> weak = weak_from_this();
    // The watch may call on any thread, so this callback touches no member. It only posts to the
    // main executor, where the flags and the task are handled.
    watch_ = sources_.watch([weak, main = main_](const ProgramChanges&) {
        main->post([weak] {
            auto self = weak.lock();
            if (!self) return;
            // One read at a time; changes seen while it runs are read once more after it.
            if (self->reading_) {
                self->readAgain_ = true;
                return;
            }
            self->reading_ = true;
            self->readTask_ = TavikServices::spawn(self->main_, readRunning(weak));
        });
    });
}

// Static and given a weak pointer, so that a read in progress does not keep the catalogue alive.
// The strong reference is let go before the wait and taken again after it.
Async<void> DesktopApplications::readRunning(std::weak_ptr<DesktopApplications> weak) {
    while (true) {
        std::function<std::vector<RunningApplication>()> running;
        ExecutorRef background;
        if (auto self = weak.lock()) {
            // Cleared before the read starts, so a change that arrives during it sets the flag
            // again. Three changes during one read lead to one further read, not three.
            self->readAgain_ = false;
            running = self->sources_.running;
            background = self->sources_.background ? self->sources_.background : ThreadPool::shared().executor();
        } else {
            co_return;
        }
        // The lambda's captures live in the closure object and not in its coroutine frame, so
        // `read` must stay a named local until the co_await below has finished.
        auto read = [running]() -> Async<std::vector<RunningApplication>> {
            try {
                co_return running();
            } catch (...) {
                // A failed read counts as one that found nothing, so merge() then lists the
                // installed entries alone, none of them marked as running.
                co_return std::vector<RunningApplication>{};
            }
        };
        auto reading = runOn(background, read());
        const auto found = co_await std::move(reading);
        auto self = weak.lock();
        if (!self) co_return;
        self->merge(found);
        // The flag is tested after merge(), because the observers it calls run first. reading_
        // stays true through the repeat, so no second reader is started.
        if (!self->readAgain_) {
            self->reading_ = false;
            co_return;
        }
    }
}

void DesktopApplications::refresh() { merge(sources_.running()); }

void DesktopApplications::merge(const std::vector<RunningApplication>& running) {
    // Starting from installed_ and not from choices_ is what makes a program that ended lose its
    // running mark, or leave the list when it has no entry there.
    std::map<std::string, ApplicationChoice> merged = installed_;
    for (const auto& application : running) {
        if (sources_.own && application.id == *sources_.own) continue;
        // A helper process is listed only when a desktop entry (or the stored choice) names it.
        auto entry = installed_.find(application.id);
        if (application.backgroundOnly && entry == installed_.end()) continue;
        const std::string name = application.name.value_or(application.id);
        ApplicationChoice choice{application.id, name, application.url, true};
        // An entry without a url was made by choice() for a bare identifier, so its name is not
        // taken as a desktop entry's. For a client "Player" with the entry "Music Player", the
        // name is "Player" and "Music Player" goes to otherNames; had "player-bin" been just the
        // file name, "Music Player" would replace it.
        if (entry != installed_.end() && entry->second.url) {
            // The sound server's name is what the user sees in its mixer; the desktop entry's name
            // is shown beside it, or instead of a bare file name.
            if (application.nameIsFileName) choice.name = entry->second.name;
            else addName(choice, entry->second.name);
        }
        for (const std::string& other : application.otherNames) addName(choice, other);
        // Recorded after the name is settled, so choice() can later give the very name the list
        // showed.
        namesSeenRunning_[application.id] = choice.name;
        merged[application.id] = std::move(choice);
    }
    std::vector<ApplicationChoice> choices;
    for (auto& [id, choice] : merged) choices.push_back(std::move(choice));
    sortByName(choices);
    choices_ = std::move(choices);
    changed();
}

// Looks in the current list first, which needs no new read. Otherwise it builds an entry, without
// changing choices_ or calling the observers.
ApplicationChoice DesktopApplications::choice(const std::string& id) {
    for (const auto& existing : choices_) {
        if (existing.id != id) continue;
        if (existing.running) keepName(id, existing.name);
        return existing;
    }
    ApplicationChoice made{id, fs::path(id).filename().string(), std::nullopt, false};
    // A path that ends in a slash has an empty file name; the whole identifier is shown then.
    if (made.name.empty()) made.name = id;
    if (auto found = installed_.find(id); found != installed_.end()) made = found->second;
    // The name seen while running in this run goes first, then the kept one, then the installed
    // entry's, and last the file name.
    if (auto seen = namesSeenRunning_.find(id); seen != namesSeenRunning_.end()) made.name = seen->second;
    else if (auto kept = keptName(id)) made.name = *kept;
    // Stored before `running` is set, since entries of installed_ must stay marked as not running:
    // merge() copies them for programs that have ended. Being stored also lets a background-only
    // program appear in later merges.
    installed_[id] = made;
    for (const auto& application : sources_.running())
        if (application.id == id) made.running = true;
    return made;
}

namespace {

constexpr std::string_view namesKey = "application.names.v1";
constexpr std::size_t keptNamesLimit = 32;

// {"names":[{"id":..., "name":...}, ...]}; what does not read so is left out.
std::vector<std::pair<std::string, std::string>> readKeptNames(const std::optional<std::string>& bytes) {
    std::vector<std::pair<std::string, std::string>> names;
    if (!bytes) return names;
    try {
        const JSON document = JSON::parse(*bytes);
        const JSON* list = document.find("names");
        if (!list || !list->asArray()) return names;
        for (const JSON& entry : *list->asArray()) {
            const JSON* id = entry.find("id");
            const JSON* name = entry.find("name");
            if (id && name && id->asString() && name->asString() && !name->asString()->empty())
                names.emplace_back(*id->asString(), *name->asString());
        }
    } catch (const JsonError&) {
    }
    return names;
}

std::string writtenKeptNames(const std::vector<std::pair<std::string, std::string>>& names) {
    JSON::Array list;
    for (const auto& [id, name] : names)
        list.push_back(JSON::object({{"id", JSON::string(id)}, {"name", JSON::string(name)}}));
    return JSON::object({{"names", JSON::array(std::move(list))}}).dump();
}

} // namespace

std::optional<std::string> DesktopApplications::keptName(const std::string& id) {
    if (!keptNamesRead_) {
        // Set before the read is tried, so a store that fails is asked once and not again at each
        // lookup.
        keptNamesRead_ = true;
        if (sources_.names) {
            try {
                keptNames_ = readKeptNames(sources_.names->data(namesKey));
            } catch (const std::exception&) {
            }
        }
    }
    for (const auto& [kept, name] : keptNames_)
        if (kept == id) return name;
    return std::nullopt;
}

void DesktopApplications::keepName(const std::string& id, const std::string& name) {
    // Asking keptName() first also loads the stored list, which the write below would otherwise
    // replace with this one name. An unchanged name neither writes nor moves its entry.
    if (keptName(id) == name) return;
    // The old entry is removed and the new one appended, which keeps one entry per identifier and
    // the newest at the back.
    std::erase_if(keptNames_, [&](const auto& entry) { return entry.first == id; });
    keptNames_.emplace_back(id, name);
    // A 33rd identifier pushes out the front entry, the one whose name was set longest ago.
    if (keptNames_.size() > keptNamesLimit) keptNames_.erase(keptNames_.begin());
    if (!sources_.names) return;
    try {
        sources_.names->set(namesKey, writtenKeptNames(keptNames_));
    } catch (const std::exception&) {
        // Unsaved, the name still holds for this run.
    }
}

Async<void> DesktopApplications::load() {
    // Holds the catalogue for the whole coroutine, as members are used again after the wait.
    auto self = shared_from_this();
    if (loaded_ || loading_) co_return;
    // Set before the first suspension, so a second load() on the main thread returns without
    // starting another scan.
    loading_ = true;
    changed();
    auto folders = sources_.folders;
    auto own = sources_.own;
    auto path = sources_.path;
    ExecutorRef background = sources_.background ? sources_.background : ThreadPool::shared().executor();
    // The scan gets copies of its inputs and touches no member off the main thread. `scan` must
    // outlive the coroutine it starts, because that reads the captures from it.
    auto scan = [folders, own, path]() -> Async<std::vector<ApplicationChoice>> {
        co_return installedApplications(folders, own, path);
    };
    auto scanning = runOn(background, scan());
    std::vector<ApplicationChoice> found = co_await std::move(scanning);
    // A scanned entry replaces one that choice() stored for the same identifier while the scan
    // ran.
    for (auto& choice : found) installed_[choice.id] = std::move(choice);
    // Both flags are settled before refresh(), because the observers it calls may read loading()
    // and loaded().
    loaded_ = true;
    loading_ = false;
    refresh();
}

} // namespace TavikDesktop
