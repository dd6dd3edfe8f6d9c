#pragma once

// Texts from the desktop's tables as Qt strings, for every widget that shows one.

#include <QString>

#include <string>
#include <string_view>
#include <vector>

#include "localization/Localization.hpp"

namespace TavikDesktop {

inline QString qtText(std::string_view utf8) {
    return QString::fromUtf8(utf8.data(), static_cast<qsizetype>(utf8.size()));
}

QString localizedQtText(std::string_view key, const DesktopLocalization& localization,
                        const std::vector<std::string>& arguments = {});

} // namespace TavikDesktop
