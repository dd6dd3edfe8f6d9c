#pragma once

#include <string_view>

namespace TavikServices {

// Whether a pair is translated here: the source is the target's language, or the system
// translator's status of the pair.
enum class PairAvailability { same, installed, supported, unsupported };

// "same", "installed", "supported" or "unsupported": the spelling the models page's texts are keyed by.
std::string_view availabilityName(PairAvailability availability) noexcept;

} // namespace TavikServices
