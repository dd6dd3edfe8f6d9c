/*
 * Answers the help and version options with text for the caller to print, and returns nothing for
 * any other arguments.
 */
#include "qt/command_line.hpp"

#include <algorithm>

namespace tavik_app::qt {

// Whole arguments are compared, wherever they stand, so "--help=x" does not match, while
// "--version" after "--test-file" still does. Help is tested first: "--version -h" gives the help
// text.
std::optional<std::string> answered_option(const std::vector<std::string>& arguments) {
  const auto has = [&](const char* option) {
    return std::find(arguments.begin(), arguments.end(), option) != arguments.end();
  };
  if (has("--help") || has("-h")) {
    return std::string(
        "Usage: tavik-app [--test-file AUDIO] [--settings]\n"
        "Live captions of the microphone, the system's audio or one application's audio, shown over\n"
        "every window; captioning starts from the status item, its window or a shortcut.\n"
        "\n"
        "  --test-file AUDIO   caption an audio file at real-time speed, starting at once\n"
        "  --settings          open the settings window\n"
        "  -h, --help          show this help and exit\n"
        "  --version           show the version and exit\n");
  }
  if (has("--version")) return std::string("tavik-app " TAVIK_APP_VERSION "\n");
  return std::nullopt;
}

}  // namespace tavik_app::qt
