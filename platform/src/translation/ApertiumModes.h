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

// A mode file's pipeline, read as data: its programs, each as an argument vector.
struct ModePipeline {
    std::vector<std::vector<std::string>> stages;
    std::string refusal; // why the text was refused (shell syntax not handled); empty when read
};

// Reads a mode file's text: programs joined by "|", words split on blanks, '…' and "…" quoting
// (no expansion inside), and the mode's two parameters as whole words: "$1" becomes
// `unknownWords` and "$2" `taggerOption` (an empty value drops the word). Anything else the
// shell would interpret (";", "&", redirections, substitutions, globs, escapes, a NAME=value where
// a program's name goes…) refuses the text.
ModePipeline parsePipeline(std::string_view text, std::string_view unknownWords, std::string_view taggerOption);

// The option that makes a mode program flush its output at each NUL ("-z"), for the programs
// known to have one; nullopt for any other program (a path's last component is looked up).
std::optional<std::string_view> nullFlushOption(std::string_view program);

} // namespace tavik::platform::apertium
