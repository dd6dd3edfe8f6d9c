#pragma once

// How locales map to apertium's language codes and mode names. Pure functions.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavik::platform::apertium {

// One side of a mode name: "eng", "spa", "eng_US", "cat_valencia".
struct ModeLanguage {
    std::string code;    // as in the mode name
    std::string variant; // after "_", may be empty
};

struct Mode {
    std::string name; // "eng-spa"
    ModeLanguage source;
    ModeLanguage target;
};

// A translation mode name "<source>-<target>"; nullopt for anything else (debug modes, "eco-es-fr").
std::optional<Mode> parseMode(std::string_view name);

// The two-letter code of an apertium language code where one exists ("eng" → "en", "nob" → "nb"),
// else the code itself, lowercased.
std::string languageOf(std::string_view code);

// A locale's lowercased language and region ("en_US" → {"en", "us"}; "pt" → {"pt", ""}).
struct LocaleParts {
    std::string language;
    std::string region;
};
LocaleParts localeParts(std::string_view locale);

// The installed mode that translates `source` into `target`: the languages must match; a mode
// whose variants match the locales' regions is preferred, then one without variants.
std::optional<Mode> bestMode(const std::vector<Mode>& modes, std::string_view source, std::string_view target);

// The Debian package that provides a pair of two-letter (or three-letter) languages, if any.
std::optional<std::string> packageFor(std::string_view sourceLanguage, std::string_view targetLanguage);
// Every language served by some Debian package.
std::vector<std::string> packagedLanguages();

} // namespace tavik::platform::apertium
