#pragma once

// Which Debian package installs the system recogniser's model of a locale.

#include <optional>
#include <string>
#include <string_view>

namespace tavik::platform::speech {

// "pocketsphinx-en-us" for "en-US"; none for a locale whose model Debian does not package.
std::optional<std::string> modelPackage(std::string_view locale);

} // namespace tavik::platform::speech
