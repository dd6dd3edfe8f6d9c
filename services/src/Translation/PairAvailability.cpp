/*
 * Maps each availability value to a fixed name; the views point at string literals and so stay
 * valid.
 */
#include "Translation/PairAvailability.hpp"

namespace TavikServices {

std::string_view availabilityName(PairAvailability availability) noexcept {
    switch (availability) {
    case PairAvailability::same: return "same";
    case PairAvailability::installed: return "installed";
    case PairAvailability::supported: return "supported";
    case PairAvailability::unsupported: return "unsupported";
    }
    // Reached only by a value outside the enumeration.
    return "unsupported";
}

} // namespace TavikServices
