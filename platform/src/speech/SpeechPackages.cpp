#include "speech/SpeechPackages.h"

namespace tavik::platform::speech {

std::optional<std::string> modelPackage(std::string_view locale) {
    // Debian 12 packages only the US English model.
    if (locale == "en-US") return std::string("pocketsphinx-en-us");
    return std::nullopt;
}

} // namespace tavik::platform::speech
