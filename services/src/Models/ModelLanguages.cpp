/*
 * Holds the language lists of the three models and turns loosely written locales into forms that
 * can be compared with them. The locale functions all start from normalized(), directly or through
 * one another, so they agree on case, separators and bare language names. The lists are built on
 * first use and returned by reference.
 */
#include "Models/ModelLanguages.hpp"

#include <algorithm>
#include <array>
#include <utility>

namespace TavikServices::ModelLanguages {
namespace {

// The identifier's labels as one constant, split once on first use.
constexpr std::string_view ecapaCodes =
    "ab af am ar as az ba be bg bn bo br bs ca ceb cs cy da de el en eo es et eu fa fi fo fr gl gn gu gv ha "
    "haw he hi hr ht hu hy ia id is it ja jv ka kk km kn ko la lb ln lo lt lv mg mi mk ml mn mr ms mt my ne "
    "nl nn no oc pa pl ps pt ro ru sa sco sd si sk sl sn so sq sr su sv sw ta te tg th tk tl tr tt uk ur uz "
    "vi war yi yo zh";

// Leading, trailing and doubled separators leave no empty pieces: "-en--us" gives "en" and "us".
std::vector<std::string> splitDroppingEmpty(std::string_view text, char separator) {
    std::vector<std::string> pieces;
    std::size_t start = 0;
    // After the last piece `start` becomes size + 1, which ends the loop; an empty text takes one
    // pass and yields nothing.
    while (start <= text.size()) {
        std::size_t end = text.find(separator, start);
        if (end == std::string_view::npos) end = text.size();
        if (end > start) pieces.emplace_back(text.substr(start, end - start));
        start = end + 1;
    }
    return pieces;
}

bool isTrimmed(unsigned char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// Whole values that stand for a default locale, tested in order.
const std::array<std::pair<std::string_view, std::string_view>, 20> defaultLocales{{
    {"en", "en-us"},      {"english", "en-us"},   {"zh", "zh-cn"},         {"chinese", "zh-cn"},
    {"mandarin", "zh-cn"}, {"cmn", "zh-cn"},       {"ja", "ja-jp"},         {"japanese", "ja-jp"},
    {"ko", "ko-kr"},      {"korean", "ko-kr"},    {"id", "id-id"},         {"indonesian", "id-id"},
    {"de", "de-de"},      {"german", "de-de"},    {"fr", "fr-fr"},         {"french", "fr-fr"},
    {"es", "es-es"},      {"spanish", "es-es"},   {"yue", "yue-hk"},       {"cantonese", "yue-hk"},
}};

// substr stops at the end of a shorter text, which then simply compares unequal.
bool startsWith(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

bool contains(const std::vector<std::string>& list, std::string_view value) {
    return std::find(list.begin(), list.end(), value) != list.end();
}

} // namespace

const std::vector<std::string>& nemotron() {
    static const std::vector<std::string> locales{
        "en-US", "en-GB", "es-US", "es-ES", "fr-FR", "fr-CA", "it-IT", "pt-BR", "pt-PT", "nl-NL", "de-DE",
        "tr-TR", "ru-RU", "ar-AR", "hi-IN", "ja-JP", "ko-KR", "vi-VN", "uk-UA", "pl-PL", "sv-SE", "cs-CZ",
        "nb-NO", "da-DK", "bg-BG", "fi-FI", "hr-HR", "sk-SK", "zh-CN", "hu-HU", "ro-RO", "et-EE"};
    return locales;
}

const std::vector<std::string>& translation() {
    static const std::vector<std::string> codes{
        "zh", "zh-Hant", "en", "fr", "pt", "es", "ja", "tr", "ru", "ar", "ko", "th", "it", "de", "vi", "ms", "id", "tl", "hi",
        "pl", "cs", "nl", "km", "my", "fa", "gu", "ur", "te", "mr", "he", "bn", "ta", "uk", "bo", "kk", "mn", "ug", "yue"};
    return codes;
}

const std::vector<std::string>& ecapa() {
    static const std::vector<std::string> codes = splitDroppingEmpty(ecapaCodes, ' ');
    return codes;
}

// Bytes outside ASCII pass through unchanged. Normalising a result again changes nothing, because
// no default locale is itself a name in the table.
std::string normalized(std::string_view locale) {
    std::size_t first = 0;
    std::size_t last = locale.size();
    while (first < last && isTrimmed(static_cast<unsigned char>(locale[first]))) ++first;
    while (last > first && isTrimmed(static_cast<unsigned char>(locale[last - 1]))) --last;
    std::string value(locale.substr(first, last - first));
    for (char& c : value) {
        if (c == '_') c = '-';
        else if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    // Only a whole value is replaced: " EN " becomes "en-us", while "en_GB" ends as "en-gb" and
    // "zh-Hant" as "zh-hant".
    for (const auto& [name, mapped] : defaultLocales) {
        if (value == name) return std::string(mapped);
    }
    return value;
}

// Bare names are expanded before the split, so "cantonese" becomes "yue-hk" and then gives "yue".
std::string language(std::string_view locale) {
    const auto pieces = splitDroppingEmpty(normalized(locale), '-');
    return pieces.empty() ? std::string() : pieces.front();
}

LanguageAndScript languageAndScript(std::string_view locale) {
    const auto pieces = splitDroppingEmpty(normalized(locale), '-');
    if (pieces.empty()) return {};
    // Folding "fil" into "tl" makes the two codes equal in sameTranslationLanguage.
    LanguageAndScript result{pieces.front() == "fil" ? std::string("tl") : pieces.front(), std::nullopt};
    for (std::size_t i = 1; i < pieces.size(); ++i) {
        // Length alone marks a script, and the first such piece wins: "sr-Cyrl-RS" gives "cyrl".
        // The language itself is skipped, since the loop starts at 1.
        if (pieces[i].size() == 4) {
            result.script = pieces[i];
            break;
        }
    }
    // A written script outranks the region, so "zh-Hans-HK" stays "hans". Filling in the script
    // lets "zh-TW" equal "zh-Hant", and "zh" equal "zh-Hans".
    if (result.language == "zh" && !result.script) {
        const bool traditional = contains(pieces, "tw") || contains(pieces, "hk") || contains(pieces, "mo");
        result.script = traditional ? "hant" : "hans";
    }
    return result;
}

bool sameTranslationLanguage(std::string_view a, std::string_view b) {
    const auto first = languageAndScript(a);
    const auto second = languageAndScript(b);
    // Without the empty test, two blank locales would count as the same language. Regions are
    // ignored, so "en-US" equals "en-GB", but "sr" and "sr-Latn" differ because only one has a
    // script.
    if (first.language.empty() || first.language != second.language) return false;
    return first.script == second.script;
}

std::string translationLanguage(std::string_view locale) {
    const std::string n = normalized(locale);
    if (n == "zh-hans" || startsWith(n, "zh-hans-")) return "zh";
    // The spelling "zh-Hant" must match the entry in translation(), which is compared with case.
    // "zh-CN" is in neither test and gets "zh" from its language key below.
    if (n == "zh-hant" || startsWith(n, "zh-hant-") || n == "zh-tw" || n == "zh-hk" || n == "zh-mo") return "zh-Hant";
    std::string key = language(locale);
    return key == "fil" ? std::string("tl") : key;
}

bool supportsAutomatic(std::string_view locale) {
    const std::string n = normalized(locale);
    // The labels have one "zh" for all Chinese, so the language key alone would accept these two;
    // they have to be refused before it is looked up.
    if (n == "zh-hk" || n == "zh-mo") return false;
    const std::string key = language(locale);
    if (key == "yue") return false;
    return contains(ecapa(), key);
}

} // namespace TavikServices::ModelLanguages
