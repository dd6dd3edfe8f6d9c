#pragma once

#include <optional>
#include <string>
#include <vector>

namespace tavik_app::qt {

// The options the application answers itself, before anything starts: "--help" (or "-h") prints
// the options and "--version" the build's version, on standard output. The text to print, or none
// when the arguments ask for a run.
std::optional<std::string> answered_option(const std::vector<std::string>& arguments);

}  // namespace tavik_app::qt
