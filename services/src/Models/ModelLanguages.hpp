#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The languages the on-device models serve and the locale rules every part of the system shares:
// how a locale is normalised, its language key, the translator's code for it, and whether automatic
// language identification can propose it. Constant data and pure functions; safe from any thread.
namespace TavikServices::ModelLanguages {

// The streaming recogniser's 32 locales, in catalog order.
const std::vector<std::string>& nemotron();
// The on-device translator's 38 language codes.
const std::vector<std::string>& translation();
// The language identifier's 107 class labels, alphabetical.
const std::vector<std::string>& ecapa();

// Trimmed, "_" turned into "-", lowercased; bare language names and codes ("en", "english",
// "mandarin", "cantonese", ...) become a default locale ("en-us", "zh-cn", "yue-hk", ...).
std::string normalized(std::string_view locale);

// The first "-" piece of the normalised locale; empty when there is none.
std::string language(std::string_view locale);

struct LanguageAndScript {
    std::string language;              // "fil" becomes "tl"
    std::optional<std::string> script; // lowercase; Chinese without one is "hant" or "hans" by region

    friend bool operator==(const LanguageAndScript&, const LanguageAndScript&) = default;
};
LanguageAndScript languageAndScript(std::string_view locale);

// Same language and the same script (both absent or equal); false when `a` has no language.
bool sameTranslationLanguage(std::string_view a, std::string_view b);

// The translator's code: "zh" for Simplified forms, "zh-Hant" for Traditional ones and the Chinese
// of Taiwan, Hong Kong and Macau, "tl" for "fil", otherwise the language key.
std::string translationLanguage(std::string_view locale);

// Whether automatic language identification may propose the locale; never for Cantonese or the
// Chinese of Hong Kong and Macau.
bool supportsAutomatic(std::string_view locale);

} // namespace TavikServices::ModelLanguages
