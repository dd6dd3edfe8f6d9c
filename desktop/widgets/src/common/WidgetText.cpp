/*
 * Fetches a text by key and arguments and converts it from UTF-8.
 */
#include "common/WidgetText.hpp"

namespace TavikDesktop {

QString localizedQtText(std::string_view key, const DesktopLocalization& localization,
                        const std::vector<std::string>& arguments) {
    return qtText(localizedText(key, arguments, localization));
}

} // namespace TavikDesktop
