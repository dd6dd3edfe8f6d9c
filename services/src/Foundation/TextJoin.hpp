#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace TavikServices {

// The parts in order with `separator` between each two.
inline std::string joinedText(const std::vector<std::string>& parts, std::string_view separator) {
    std::string out;
    for (const std::string& part : parts) {
        if (!out.empty()) out += separator;
        out += part;
    }
    return out;
}

} // namespace TavikServices
