#pragma once

// The interface language and its texts: the choice between English and Simplified Chinese, text
// lookup with string arguments, display names of languages, and the texts the overlay draws.

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "Records/Json.hpp"

namespace TavikDesktop {

// The user's choice of interface language, stored as its raw text.
enum class AppLanguage { automatic, simplifiedChinese, english };

std::string_view rawValue(AppLanguage language) noexcept;
// Never fails: anything but "zh-Hans" or "en" (another text, a number, null) reads as automatic.
AppLanguage appLanguageFromRaw(std::string_view raw) noexcept;
AppLanguage appLanguageFromJson(const TavikServices::JSON& json) noexcept;

// The table a text comes from: "en" or "zh-Hans"; "keys" is the test locale, whose lookups answer
// the key itself (followed by the arguments in brackets) so that tests compare keys, not prose; it
// holds the English table's keys, and names languages by their codes.
struct DesktopLocalization {
    std::string identifier = "en";

    static DesktopLocalization english() { return {"en"}; }
    static DesktopLocalization simplifiedChinese() { return {"zh-Hans"}; }
    static DesktopLocalization keys() { return {"keys"}; }

    friend bool operator==(const DesktopLocalization&, const DesktopLocalization&) = default;
};

// The interface language for a choice and the user's preferred languages (BCP 47 identifiers, most
// preferred first): automatic takes the first English or Chinese preference, else English; every
// Chinese preference selects Simplified Chinese.
DesktopLocalization makeLocalization(AppLanguage language, const std::vector<std::string>& preferredLanguages);

// makeLocalization for `automatic` and the process's preferred languages, computed once per process.
const DesktopLocalization& systemLocalization();

// The user's preferred languages from the locale environment: LANGUAGE's list, else the first of
// LC_ALL, LC_MESSAGES and LANG; "zh_TW.UTF-8" gives "zh-TW"; "C" and "POSIX" name no language.
std::vector<std::string> preferredLanguages(const std::map<std::string, std::string>& environment);

// The text for a key; a key the table lacks gives the key itself. Without arguments the text is
// returned as it stands (a "%" stays); with arguments its placeholders are filled.
std::string localizedText(std::string_view key, const std::vector<std::string>& arguments, const DesktopLocalization& localization);
inline std::string localizedText(std::string_view key, const DesktopLocalization& localization) {
    return localizedText(key, {}, localization);
}

// A language's name in the interface language. With byScript Chinese is named by its writing
// (Simplified or Traditional), without it spoken Chinese is Mandarin; Cantonese is always Cantonese.
std::string languageDisplayName(std::string_view code, bool byScript, const DesktopLocalization& localization);
// A translation pair as the translation lists name its languages: "English → Spanish".
std::string languagePairDisplayName(std::string_view source, std::string_view target, const DesktopLocalization& localization);
// The names (without byScript) joined as a list in the interface language ("A, B and C").
std::string languageListDisplayName(const std::vector<std::string>& codes, const DesktopLocalization& localization);

// The four texts the overlay application draws itself.
struct DesktopUIText {
    std::string microphone;
    std::string systemAudio;
    std::string previewTitle;
    std::string pauseAndCloseSubtitles;

    explicit DesktopUIText(const DesktopLocalization& localization);
    friend bool operator==(const DesktopUIText&, const DesktopUIText&) = default;
};

} // namespace TavikDesktop

namespace TavikDesktop {

// The text for a key used as a format even without arguments ("%%" becomes "%"); for issues.
std::string formattedText(std::string_view key, const std::vector<std::string>& arguments, const DesktopLocalization& localization);
// Whether the interface table has an entry for the key (the test locale has the English keys).
bool hasLocalizedText(std::string_view key, const DesktopLocalization& localization);

} // namespace TavikDesktop
