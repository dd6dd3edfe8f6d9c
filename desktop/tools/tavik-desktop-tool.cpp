// tavik-desktop-tool: runs pieces of the desktop's model from the command line.
//
//   tavik-desktop-tool captions replay FILE.jsonl [--preferences FILE] [--language en|zh-Hans|keys]
//   tavik-desktop-tool session --config C.json --file speech.wav [--timeline OUT.txt]
//   tavik-desktop-tool update keygen SECRET_FILE | update item SECRET_FILE ARCHIVE VERSION URL
//
// Replays timed engine snapshots through the desktop model and the desktop object (see
// CaptionReplay.hpp for the input lines) and prints one DesktopMessage JSON line per publication:
// what the overlay application would receive.

#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "desktop/CaptionReplay.hpp"
#include "SessionCommand.hpp"
#include "UpdateCommand.hpp"
#include "Records/Json.hpp"
#include "environment/ProcessEnvironment.h"

namespace {

int usage() {
    std::cerr << "usage: tavik-desktop-tool captions replay FILE.jsonl [--preferences FILE] [--language en|zh-Hans|keys]\n"
                 "       tavik-desktop-tool session --config C.json --file speech.wav [--timeline OUT.txt]\n"
                 "       tavik-desktop-tool update keygen SECRET_FILE | update item SECRET_FILE ARCHIVE VERSION URL\n";
    return 2;
}

bool readFile(const std::string& path, std::string& out) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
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
    std::string language = "en";
    for (std::size_t i = 3; i < args.size(); i += 2) {
        if (i + 1 >= args.size()) return usage();
        if (args[i] == "--preferences")
            preferencesPath = args[i + 1];
        else if (args[i] == "--language")
            language = args[i + 1];
        else
            return usage();
    }
    if (language != "en" && language != "zh-Hans" && language != "keys") return usage();

    TavikDesktop::AppPreferences preferences = TavikDesktop::AppPreferences::defaultsFor(tavik::platform::processEnvironment());
    if (!preferencesPath.empty()) {
        std::string text;
        if (!readFile(preferencesPath, text)) {
            std::cerr << "tavik-desktop-tool: cannot read " << preferencesPath << "\n";
            return 1;
        }
        try {
            preferences = TavikDesktop::readPreferences(TavikServices::JSON::parse(text), preferences);
        } catch (const std::exception& error) {
            std::cerr << "tavik-desktop-tool: " << preferencesPath << ": " << error.what() << "\n";
            return 1;
        }
    }

    std::ifstream file(input);
    if (!file) {
        std::cerr << "tavik-desktop-tool: cannot read " << input << "\n";
        return 1;
    }
    try {
        TavikDesktop::CaptionReplay replay(preferences, TavikDesktop::DesktopLocalization{language},
                                           [](const std::string& message) { std::cout << message << "\n"; });
        replay.run(file);
    } catch (const std::exception& error) {
        std::cout.flush();
        std::cerr << "tavik-desktop-tool: " << input << ": " << error.what() << "\n";
        return 1;
    }
    return 0;
}
