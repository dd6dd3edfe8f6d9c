/*
 * Chooses the interface language and turns text keys into displayed text. makeLocalization()
 * settles on a table from the explicit setting or from the languages preferredLanguages() reads in
 * the environment. localizedText() and formattedText() look the key up in that table and fill in
 * the arguments, or spell out key and arguments for the "keys" localization. The language name
 * functions build on these and on ICU, with the tables filling in where ICU has no name. A failed
 * lookup ends in the key or the code itself, so there is still something to show.
 */
#include "localization/Localization.hpp"

#include <memory>

#include <unicode/listformatter.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "LanguageCatalogs.hpp"
#include "environment/ProcessEnvironment.h"
#include "localization/LocalizationTables.hpp"

namespace TavikDesktop {
namespace {

using TavikServices::JSON;

bool isKeys(const DesktopLocalization& localization) { return localization.identifier == "keys"; }

// Any identifier but "zh-Hans", "keys" included, gets the English table.
const LocalizationTable& tableFor(const DesktopLocalization& localization) {
    return localization.identifier == "zh-Hans" ? simplifiedChineseTable() : englishTable();
}

// Fills "%@" (next argument), "%N$@" (argument N) and "%%"; any other "%" stays as it is. A
// placeholder without an argument becomes empty.
std::string format(std::string_view text, const std::vector<std::string>& arguments) {
    std::string out;
    // Counts the plain "%@" placeholders only; numbered ones leave it alone. "%2$@ of %1$@" with
    // "a" and "b" gives "b of a".
    std::size_t next = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%' || i + 1 >= text.size()) {
            out.push_back(text[i]);
            continue;
        }
        if (text[i + 1] == '%') {
            out.push_back('%');
            ++i;
            continue;
        }
        if (text[i + 1] == '@') {
            if (next < arguments.size()) out += arguments[next];
            // Advances even when no argument is left, so further plain placeholders also become
            // empty.
            ++next;
            ++i;
            continue;
        }
        std::size_t j = i + 1;
        // Zero means that no usable number was read, so "%0$@" is kept as text. Digits stop being
        // read once the value reaches 100, which bounds it at 999 and rules out overflow.
        std::size_t index = 0;
        while (j < text.size() && text[j] >= '0' && text[j] <= '9' && index < 100) index = index * 10 + static_cast<std::size_t>(text[j++] - '0');
        if (index > 0 && j + 1 < text.size() && text[j] == '$' && text[j + 1] == '@') {
            if (index <= arguments.size()) out += arguments[index - 1];
            // Leaves i on the '@', and the loop's own step moves past it.
            i = j + 1;
            continue;
        }
        // Only the percent sign is written here; the characters after it are copied by the
        // following turns, so "50% off" comes out unchanged.
        out.push_back('%');
    }
    return out;
}

// Shows the key with its arguments, as in "some.key(a, b)", and the key alone when there are none.
std::string keysText(std::string_view key, const std::vector<std::string>& arguments) {
    std::string out(key);
    if (arguments.empty()) return out;
    out += "(";
    for (std::size_t i = 0; i < arguments.size(); ++i) out += (i ? ", " : "") + arguments[i];
    return out + ")";
}

icu::Locale interfaceLocale(const DesktopLocalization& localization) {
    UErrorCode status = U_ZERO_ERROR;
    icu::Locale locale = icu::Locale::forLanguageTag(localization.identifier == "zh-Hans" ? "zh-Hans" : "en", status);
    return U_SUCCESS(status) ? locale : icu::Locale::getEnglish();
}

icu::Locale parsedLocale(std::string_view identifier) {
    std::string tag(identifier);
    // Language tags use hyphens, so a POSIX form such as "en_US" becomes "en-US" before ICU parses
    // it. If ICU reports an error, its default locale is returned.
    for (char& c : tag)
        if (c == '_') c = '-';
    UErrorCode status = U_ZERO_ERROR;
    icu::Locale locale = icu::Locale::forLanguageTag(tag, status);
    return U_SUCCESS(status) ? locale : icu::Locale();
}

std::string utf8(const icu::UnicodeString& text) {
    std::string out;
    text.toUTF8String(out);
    return out;
}

} // namespace

std::string_view rawValue(AppLanguage language) noexcept {
    switch (language) {
    case AppLanguage::simplifiedChinese: return "zh-Hans";
    case AppLanguage::english: return "en";
    case AppLanguage::automatic: break;
    }
    return "automatic";
}

// Reverses rawValue(). Unknown text, "automatic" among it, means automatic, so an unrecognised
// stored value is no error.
AppLanguage appLanguageFromRaw(std::string_view raw) noexcept {
    if (raw == "zh-Hans") return AppLanguage::simplifiedChinese;
    if (raw == "en") return AppLanguage::english;
    return AppLanguage::automatic;
}

AppLanguage appLanguageFromJson(const JSON& json) noexcept {
    const std::string* raw = json.asString();
    return raw ? appLanguageFromRaw(*raw) : AppLanguage::automatic;
}

DesktopLocalization makeLocalization(AppLanguage language, const std::vector<std::string>& preferredLanguages) {
    if (language == AppLanguage::simplifiedChinese) return DesktopLocalization::simplifiedChinese();
    if (language == AppLanguage::english) return DesktopLocalization::english();
    // The first preference with a table wins: "fr-FR", "zh-TW", "en" gives Simplified Chinese,
    // because French is passed over and "zh" comes before "en".
    for (const auto& preferred : preferredLanguages) {
        std::string code = parsedLocale(preferred).getLanguage();
        // Every Chinese preference, Traditional included, selects the Simplified table; an English
        // one of any region matches the English table.
        if (code == "zh") return DesktopLocalization::simplifiedChinese();
        if (code == "en") return DesktopLocalization::english();
    }
    return DesktopLocalization::english();
}

const DesktopLocalization& systemLocalization() {
    // Worked out once, on first use; later changes to the environment do not alter it.
    static const DesktopLocalization localization =
        makeLocalization(AppLanguage::automatic, preferredLanguages(tavik::platform::processEnvironment()));
    return localization;
}

std::vector<std::string> preferredLanguages(const std::map<std::string, std::string>& environment) {
    auto value = [&](const char* name) {
        auto it = environment.find(name);
        return it == environment.end() ? std::string() : it->second;
    };
    auto identifier = [](std::string entry) {
        // Cuts the encoding and the modifier: "de_DE.UTF-8@euro" becomes "de-DE". With neither
        // present, find_first_of returns npos and the entry stays whole.
        entry = entry.substr(0, entry.find_first_of(".@"));
        for (char& c : entry)
            if (c == '_') c = '-';
        // "C" and "POSIX" name no language, so they become empty and the callers drop them.
        return entry == "C" || entry == "POSIX" ? std::string() : entry;
    };
    std::vector<std::string> result;
    std::string list = value("LANGUAGE");
    std::size_t start = 0;
    // LANGUAGE is a colon-separated list in order of preference: "zh_CN:en" gives "zh-CN" and
    // "en". Empty entries, as from a trailing colon, are skipped.
    while (!list.empty() && start <= list.size()) {
        std::size_t end = list.find(':', start);
        std::string entry = identifier(list.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (!entry.empty()) result.push_back(entry);
        if (end == std::string::npos) break;
        start = end + 1;
    }
    if (!result.empty()) return result;
    for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        std::string entry = value(name);
        if (entry.empty()) continue;
        entry = identifier(entry);
        if (!entry.empty()) result.push_back(entry);
        // The first variable that is set decides, even when it yields nothing: LC_ALL=C hides
        // LANG=de_DE.UTF-8 and the result is empty.
        break;
    }
    return result;
}

bool hasLocalizedText(std::string_view key, const DesktopLocalization& localization) {
    // The test locale holds the keys of the real tables.
    const LocalizationTable& table = tableFor(localization);
    return table.find(key) != table.end();
}

std::string localizedText(std::string_view key, const std::vector<std::string>& arguments, const DesktopLocalization& localization) {
    if (isKeys(localization)) return keysText(key, arguments);
    const LocalizationTable& table = tableFor(localization);
    auto it = table.find(key);
    if (it == table.end()) return std::string(key);
    // Without arguments the text is returned as stored, so a "%%" in it stays doubled.
    // formattedText() runs the formatter in that case too.
    if (arguments.empty()) return std::string(it->second);
    return format(it->second, arguments);
}

std::string formattedText(std::string_view key, const std::vector<std::string>& arguments, const DesktopLocalization& localization) {
    if (isKeys(localization)) return keysText(key, arguments);
    const LocalizationTable& table = tableFor(localization);
    auto it = table.find(key);
    // An unknown key is itself used as the format, so its placeholders are still filled.
    return format(it == table.end() ? key : it->second, arguments);
}

std::string languageDisplayName(std::string_view code, bool byScript, const DesktopLocalization& localization) {
    const std::string key = TavikSession::LanguageCatalogs::language(code);
    if (key == "yue") return localizedText("language.cantonese", localization);
    if (key == "zh") {
        // Chinese is named in two ways: as the spoken language, or by script when `byScript` is
        // set, where the translation code decides between Traditional and Simplified.
        if (!byScript) return localizedText("language.mandarin", localization);
        bool traditional = TavikSession::LanguageCatalogs::translationLanguage(code) == "zh-Hant";
        return localizedText(traditional ? "language.chinese_traditional" : "language.chinese_simplified", localization);
    }
    const icu::Locale locale = parsedLocale(code);
    std::string language = locale.getLanguage();
    if (language.empty()) language = std::string(code);
    // "mul" is the standard code for multiple languages. The region is looked at here because
    // India has a text of its own; other forms get ICU's name for the whole locale.
    if (language == "mul") {
        if (std::string_view(locale.getCountry()) == "IN") return localizedText("language.multilingual_india", localization);
        if (isKeys(localization)) return std::string(code);
        icu::UnicodeString name;
        locale.getDisplayName(interfaceLocale(localization), name);
        std::string text = utf8(name);
        return text.empty() ? std::string(code) : text;
    }
    if (isKeys(localization)) return language;
    icu::UnicodeString name;
    // The locale is rebuilt from the language part alone, so "en-US" and "en-GB" get the same
    // name.
    icu::Locale(language.c_str()).getDisplayLanguage(interfaceLocale(localization), name);
    std::string text = utf8(name);
    // ICU answers the code itself when it has no name for it; the tables name the languages it lacks.
    if (text.empty() || text == language) {
        const std::string key = "language." + language;
        // The check comes first because localizedText() would return the bare "language." key when
        // the table lacks it; the given code is shown instead.
        return hasLocalizedText(key, localization) ? localizedText(key, localization) : std::string(code);
    }
    return text;
}

std::string languagePairDisplayName(std::string_view source, std::string_view target, const DesktopLocalization& localization) {
    return languageDisplayName(source, true, localization) + " \u2192 " + languageDisplayName(target, true, localization);
}

std::string languageListDisplayName(const std::vector<std::string>& codes, const DesktopLocalization& localization) {
    std::vector<icu::UnicodeString> names;
    // Holds the same names as `names` in UTF-8, for the plain joining below.
    std::vector<std::string> plain;
    for (const auto& code : codes) {
        plain.push_back(languageDisplayName(code, false, localization));
        names.push_back(icu::UnicodeString::fromUTF8(plain.back()));
    }
    if (names.empty()) return {};
    // ICU joins by the interface language's rules, with its own word for "and". The "keys"
    // localization, or an ICU failure, uses commas alone.
    if (!isKeys(localization)) {
        UErrorCode status = U_ZERO_ERROR;
        std::unique_ptr<icu::ListFormatter> formatter(icu::ListFormatter::createInstance(interfaceLocale(localization), status));
        icu::UnicodeString joined;
        if (U_SUCCESS(status) && formatter) {
            formatter->format(names.data(), static_cast<int32_t>(names.size()), joined, status);
            if (U_SUCCESS(status)) return utf8(joined);
        }
    }
    std::string joined;
    for (const auto& name : plain) joined += (joined.empty() ? "" : ", ") + name;
    return joined;
}

// The texts are looked up once, here; another language needs a new object.
DesktopUIText::DesktopUIText(const DesktopLocalization& localization)
    : microphone(localizedText("source.microphone", localization)),
      systemAudio(localizedText("source.system_audio", localization)),
      previewTitle(localizedText("preview.title", localization)),
      pauseAndCloseSubtitles(localizedText("captions.pause_and_close", localization)) {}

} // namespace TavikDesktop
