#pragma once

// The programs that start and end, as the audio port's one scan of the process table sees them
// (off the main thread, twice a second): what the application lists and the chosen application's
// row follow.

#include <functional>
#include <string>
#include <vector>

#include "observation/Observation.h"

namespace TavikDesktop {

// The programs, by identifier (their path), that started and that ended since the last report.
struct ProgramChanges {
    std::vector<std::string> started;
    std::vector<std::string> ended;
};

// Calls `changed` (on any thread) after every scan that saw programs start or end, until the
// observation ends.
using ProgramWatch = std::function<tavik::platform::Observation(std::function<void(const ProgramChanges& changes)> changed)>;

// The audio port's scan.
ProgramWatch systemProgramWatch();

} // namespace TavikDesktop
