#pragma once

// What the session configuration asks of the language catalogs: the cloud service's language codes
// and the on-device models' language tables. One place that names the catalog modules.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace TavikSession::LanguageCatalogs {

// The cloud service's language codes, in its fixed order.
const std::vector<std::string>& cloudCodes();
// The cloud service's code for a locale ("nb"/"nn" give "no", "fil" gives "tl").
std::string cloudCode(std::string_view locale);
// The lower-case language subtag of the normalised locale.
std::string language(std::string_view locale);
// The normalised locale: trimmed, "-" separated, lower case, bare names mapped to a default locale.
std::string normalized(std::string_view locale);
// The on-device translator's code: "zh", "zh-Hant", "tl" or the language key.
std::string translationLanguage(std::string_view locale);
// The on-device streaming recogniser's locales and the on-device translator's language codes.
const std::vector<std::string>& recogniserLocales();
const std::vector<std::string>& translatorLanguages();
// Whether the on-device spoken-language identifier can recognise the locale's language.
bool supportsAutomatic(std::string_view locale);
// Whether the catalog model handles the locale; none when the catalog has no such model.
std::optional<bool> modelSupports(std::string_view model, std::string_view locale);

} // namespace TavikSession::LanguageCatalogs
