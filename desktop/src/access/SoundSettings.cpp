/*
 * Chooses commands that open the sound settings, tries them in order through a supplied launcher,
 * and locates the desktop entry for a program. The command list depends only on the desktop name
 * and the anchor, while finding and starting programs go through the launcher's functions. Each
 * command's first element is the program and the rest are its arguments.
 */
#include "access/SoundSettings.hpp"

#include <algorithm>

#include "catalogue/DesktopApplications.hpp"
#include "Foundation/TextJoin.hpp"

namespace TavikDesktop {

namespace fs = std::filesystem;

namespace {

// $XDG_CURRENT_DESKTOP is a colon-separated list such as "ubuntu:GNOME".
bool runsDesktop(const std::string& currentDesktop, std::initializer_list<const char*> names) {
    std::size_t start = 0;
    // For "ubuntu:GNOME" the first pass takes "ubuntu" and sets start to 7, the second takes
    // "GNOME" and sets start to 13, past the size of 12, which ends the loop. Names must match
    // whole and in the same case.
    while (start <= currentDesktop.size()) {
        std::size_t end = currentDesktop.find(':', start);
        if (end == std::string::npos) end = currentDesktop.size();
        const std::string name = currentDesktop.substr(start, end - start);
        if (std::any_of(names.begin(), names.end(), [&](const char* known) { return name == known; })) return true;
        start = end + 1;
    }
    return false;
}

} // namespace

std::vector<std::vector<std::string>> soundSettingsCommands(const std::string& currentDesktop, const std::string& anchor) {
    std::vector<std::vector<std::string>> commands;
    if (runsDesktop(currentDesktop, {"GNOME", "Unity", "Budgie"})) commands.push_back({"gnome-control-center", "sound"});
    if (runsDesktop(currentDesktop, {"KDE"})) commands.push_back({"systemsettings", "kcm_pulseaudio"});
    // The volume control's input devices for the microphone, its recording streams otherwise.
    commands.push_back({"pavucontrol", anchor == "Privacy_Microphone" ? "--tab=4" : "--tab=2"});
    return commands;
}

std::optional<DesktopIssue> startSoundSettings(const std::vector<std::vector<std::string>>& commands,
                                               const ProgramLauncher& launcher) {
    std::vector<std::string> lookedFor;
    std::optional<DesktopIssue> failure;
    for (const std::vector<std::string>& command : commands) {
        if (command.empty()) continue;
        lookedFor.push_back(command.front());
        const std::optional<std::string> found = launcher.find(command.front());
        if (!found) continue;
        const std::vector<std::string> arguments(command.begin() + 1, command.end());
        const std::optional<std::string> reason = launcher.start(*found, arguments);
        if (!reason) return std::nullopt;
        // Overwritten by each later failure, so the last one is reported. A program that was found
        // but did not start takes precedence over the "missing" issue.
        failure = DesktopIssue{"sound_settings_start", {{"program", command.front()}, {"detail", *reason}}};
    }
    if (failure) return failure;
    return DesktopIssue{"sound_settings_missing", {{"programs", TavikServices::joinedText(lookedFor, ", ")}}};
}

fs::path installedProgramLocation(const std::vector<fs::path>& folders, const fs::path& program, const std::string& path) {
    std::error_code error;
    const fs::path resolved = fs::weakly_canonical(program, error);
    // Only a fallback: the search goes on after a name match, because a later entry may start this
    // very program. With several name matches the last one is kept.
    std::optional<fs::path> named;
    for (const ApplicationChoice& entry : installedApplications(folders, std::nullopt, path)) {
        if (!entry.url) continue;
        // When the path could not be resolved, the comparison is skipped and only the file name
        // can match.
        if (!error && entry.id == resolved.string()) return *entry.url;
        if (fs::path(*entry.url).filename() == "tavik.desktop") named = *entry.url;
    }
    return named.value_or(program);
}

} // namespace TavikDesktop
