#pragma once

#include <functional>
#include <map>
#include <string_view>

namespace TavikDesktop {

// Key to text; a text with arguments uses "%@" or "%1$@" placeholders.
using LocalizationTable = std::map<std::string_view, std::string_view, std::less<>>;

const LocalizationTable& englishTable();
const LocalizationTable& simplifiedChineseTable();

} // namespace TavikDesktop
