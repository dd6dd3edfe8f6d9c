/*
 * Copies the process's NAME=value strings into a map, leaving out entries without '='.
 */
#include "environment/ProcessEnvironment.h"

#include <string_view>

extern char** environ;

namespace tavik::platform {

std::map<std::string, std::string> processEnvironment() {
    std::map<std::string, std::string> result;
    for (char** entry = environ; entry && *entry; ++entry) {
        std::string_view text(*entry);
        auto equals = text.find('=');
        if (equals == std::string_view::npos) continue;
        // Split at the first '=', so A=b=c gives b=c; emplace keeps the first of a repeated name.
        result.emplace(std::string(text.substr(0, equals)), std::string(text.substr(equals + 1)));
    }
    return result;
}

} // namespace tavik::platform
