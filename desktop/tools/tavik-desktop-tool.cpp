// tavik-desktop-tool: runs pieces of the desktop's model from the command line.
//
//   tavik-desktop-tool captions replay FILE.jsonl [--preferences FILE] [--language en|zh-Hans|keys]
//   tavik-desktop-tool session --config C.json --file speech.wav [--timeline OUT.txt]
//   tavik-desktop-tool update keygen SECRET_FILE | update item SECRET_FILE ARCHIVE VERSION URL
//
// Replays timed engine snapshots through the desktop model and the desktop object (see
// CaptionReplay.hpp for the input lines) and prints one DesktopMessage JSON line per publication:
// what the overlay application would receive.

#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "desktop/CaptionReplay.hpp"
#include "SessionCommand.hpp"
#include "UpdateCommand.hpp"

namespace {

int usage() {
    std::cerr << "usage: tavik-desktop-tool captions replay FILE.jsonl [--preferences FILE] [--language en|zh-Hans|keys]\n"
                 "       tavik-desktop-tool session --config C.json --file speech.wav [--timeline OUT.txt]\n"
                 "       tavik-desktop-tool update keygen SECRET_FILE | update item SECRET_FILE ARCHIVE VERSION URL\n";
    return 2;
}

// False, with the reason on standard error, for a file that is missing, unreadable or a directory.
bool readFile(const std::string& path, std::string& out) {
    std::error_code error;
    if (std::filesystem::is_directory(path, error)) {
        std::cerr << "tavik-desktop-tool: cannot read " << path << ": it is a directory\n";
        return false;
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        std::cerr << "tavik-desktop-tool: cannot read " << path << "\n";
        return false;
    }
    std::ostringstream text;
    text << in.rdbuf();
    out = text.str();
    return true;
}

} // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    if (!args.empty() && args[0] == "update") return runUpdateCommand(args);
    if (!args.empty() && args[0] == "session") {
        std::string config, audio, timeline;
        for (std::size_t i = 1; i + 1 < args.size(); i += 2) {
            if (args[i] == "--config")
                config = args[i + 1];
            else if (args[i] == "--file")
                audio = args[i + 1];
            else if (args[i] == "--timeline")
                timeline = args[i + 1];
            else
                return usage();
        }
        if (config.empty() || audio.empty() || args.size() % 2 == 0) return usage();
        return runSessionCommand(config, audio, timeline);
    }
    if (args.size() < 3 || args[0] != "captions" || args[1] != "replay") return usage();
    const std::string input = args[2];
    std::string preferencesPath;
    std::optional<TavikDesktop::DesktopLocalization> localization;
    for (std::size_t i = 3; i < args.size(); i += 2) {
        if (i + 1 >= args.size()) return usage();
        if (args[i] == "--preferences")
            preferencesPath = args[i + 1];
        else if (args[i] == "--language")
            localization = TavikDesktop::DesktopLocalization{args[i + 1]};
        else
            return usage();
    }
    if (localization && localization->identifier != "en" && localization->identifier != "zh-Hans" && localization->identifier != "keys")
        return usage();

    // The file holds a stored preferences document, loaded as the desktop loads its own.
    std::optional<std::string> preferences;
    if (!preferencesPath.empty() && !readFile(preferencesPath, preferences.emplace())) return 1;
    std::string text;
    if (!readFile(input, text)) return 1;
    std::istringstream lines(text);
    try {
        TavikDesktop::CaptionReplay replay(std::move(preferences), std::move(localization),
                                           [](const std::string& message) { std::cout << message << "\n"; });
        replay.run(lines);
    } catch (const std::exception& error) {
        std::cout.flush();
        std::cerr << "tavik-desktop-tool: " << input << ": " << error.what() << "\n";
        return 1;
    }
    return 0;
}
