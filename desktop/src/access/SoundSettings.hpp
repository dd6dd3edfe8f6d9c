#pragma once

// Opening the sound settings from the audio-access rows, and finding this program for "Show Tavik".
// Programs are started from argument vectors, never through a shell.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "model/DesktopIssue.hpp"

namespace TavikDesktop {

// The programs that open the sound settings for an access row ("Privacy_Microphone" or
// "Privacy_ScreenCapture"), in the order they are tried: the current desktop's own (GNOME's or
// KDE's, by $XDG_CURRENT_DESKTOP), then the sound server's volume control, which runs anywhere.
std::vector<std::vector<std::string>> soundSettingsCommands(const std::string& currentDesktop, const std::string& anchor);

struct ProgramLauncher {
    // The program's path, none when it is not installed.
    std::function<std::optional<std::string>(const std::string& program)> find;
    // Starts the program on its own; the reason it could not, none when it started.
    std::function<std::optional<std::string>(const std::string& path, const std::vector<std::string>& arguments)> start;
};

// Starts the first installed command of the list, trying the next when one fails to start. No issue
// when one started; "sound_settings_missing" naming the programs looked for when none is installed;
// "sound_settings_start" with the last program and its reason when every installed one failed.
std::optional<DesktopIssue> startSoundSettings(const std::vector<std::vector<std::string>>& commands,
                                               const ProgramLauncher& launcher);

// What "Show Tavik" shows: the desktop entry that starts `program`, else an installed "tavik.desktop",
// else the program itself. `folders` are the application folders, `path` is $PATH.
std::filesystem::path installedProgramLocation(const std::vector<std::filesystem::path>& folders,
                                               const std::filesystem::path& program, const std::string& path);

} // namespace TavikDesktop
