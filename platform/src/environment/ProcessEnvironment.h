#pragma once

#include <map>
#include <string>

namespace tavik::platform {

// The process environment as a map from variable name to value, read when called.
std::map<std::string, std::string> processEnvironment();

} // namespace tavik::platform
