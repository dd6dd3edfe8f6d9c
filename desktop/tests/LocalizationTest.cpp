/*
 * Checks the texts the desktop shows: the two string tables, argument formatting, the choice of
 * interface language, language names, and messages made from errors. The localization is passed to
 * each lookup, so one issue or code can be rendered in several languages. The keys localization
 * yields the key itself, with any arguments in parentheses, which shows what text was chosen
 * without relying on its wording. An error first becomes a DesktopIssue holding a reason and
 * arguments, and only its message() turns these into text.
 */
#include "model/DesktopIssue.hpp"
#include "localization/Localization.hpp"
#include "localization/LocalizationTables.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "Foundation/ServiceError.hpp"

using namespace TavikDesktop;
using TavikServices::JSON;
using TavikServices::ServiceError;

namespace {

const DesktopLocalization en = DesktopLocalization::english();
const DesktopLocalization zh = DesktopLocalization::simplifiedChinese();
const DesktopLocalization keys = DesktopLocalization::keys();

// The argument numbers a text consumes: "%@" counts in order, "%N$@" names N.
std::set<int> placeholders(std::string_view text) {
    // A set ignores order and repetition, so a translation may rearrange its arguments: "%2$@
    // %1$@" and "%@ %@" both give {1, 2}.
    std::set<int> result;
    int next = 0;
    // Stopping one short keeps text[i + 1] in range. An empty text is never entered, and a lone
    // "%" at the end is ignored.
    for (std::size_t i = 0; i + 1 < text.size(); ++i) {
        if (text[i] != '%') continue;
        if (text[i + 1] == '%') {
            // Steps over the second "%", so that "%%@" is read as a literal percent sign and not
            // as an argument.
            ++i;
        } else if (text[i + 1] == '@') {
            // Only plain "%@" moves this counter; numbered arguments leave it alone.
            result.insert(++next);
        } else if (std::isdigit(static_cast<unsigned char>(text[i + 1])) && text.substr(i + 2, 2) == "$@") {
            // Reads one digit, so "%3$@" gives 3. The substr in the condition cannot throw,
            // because i + 2 is at most the text's length.
            result.insert(text[i + 1] - '0');
        }
    }
    return result;
}

} // namespace

TEST(LocalizationTest, BothTablesHoldTheSameKeysWithTheSameArguments) {
    const auto& english = englishTable();
    const auto& chinese = simplifiedChineseTable();
    // With equal sizes, finding every English key in the Chinese table proves the key sets equal,
    // so no second loop is needed.
    ASSERT_EQ(english.size(), chinese.size());
    // At least one dot is required and digits are not allowed: "error.generic_code" fits, "error"
    // does not.
    const std::regex keyShape("[a-z]+(\\.[A-Za-z_]+)+");
    for (const auto& [key, text] : english) {
        auto other = chinese.find(key);
        // Must stop the test here, since the iterator is dereferenced below.
        ASSERT_NE(other, chinese.end()) << key;
        EXPECT_TRUE(std::regex_match(std::string(key), keyShape)) << key;
        EXPECT_FALSE(text.empty()) << key;
        EXPECT_EQ(placeholders(text), placeholders(other->second)) << key;
    }
    // Keys the desktop model and the message look up by name.
    for (const char* key : {"error.bundled_models", "error.generic", "error.generic_code", "language.cantonese", "language.mandarin",
                            "language.chinese_simplified", "language.chinese_traditional", "language.multilingual_india",
                            "source.microphone", "source.system_audio", "preview.title", "captions.pause_and_close",
                            "preview.single_source", "preview.no_translation"})
        EXPECT_TRUE(english.count(key)) << key;
}

TEST(LocalizationTest, LookupFormatsOnlyWithArguments) {
    EXPECT_EQ(localizedText("source.microphone", en), "Microphone");
    EXPECT_EQ(localizedText("source.microphone", zh), "麦克风");
    // An unknown key comes back as its own text, so a lookup does not fail.
    EXPECT_EQ(localizedText("no.such_key", zh), "no.such_key");
    EXPECT_EQ(localizedText("hub.current_languages", {"English", "French"}, en), "Current: English → French");
    // Without arguments a "%" stays literal; issues always format.
    EXPECT_EQ(localizedText("error.generic_code", en), "Something went wrong (%@).");
    // An empty argument list still formats, which turns "%%" into "%". The lookup above, given no
    // list, leaves its "%@" untouched.
    EXPECT_EQ(formattedText("no.such%%key", {}, en), "no.such%key");
    EXPECT_EQ(localizedText("hub.current_languages", {"a", "b"}, keys), "hub.current_languages(a, b)");
    EXPECT_EQ(localizedText("anything", keys), "anything");
    // Built on the keys localization, each field holds the name of the key it was filled from.
    DesktopUIText text(keys);
    EXPECT_EQ(std::vector<std::string>({text.microphone, text.systemAudio, text.previewTitle, text.pauseAndCloseSubtitles}),
              std::vector<std::string>({"source.microphone", "source.system_audio", "preview.title", "captions.pause_and_close"}));
}

TEST(LocalizationTest, InterfaceLanguageChoice) {
    // Automatic takes the first preferred language that has a table: French is skipped, and
    // zh-Hant-TW then gives zh-Hans even though en-US follows. With no match or an empty list it
    // is English. An explicit choice ignores the preferences.
    struct Case {
        AppLanguage language;
        std::vector<std::string> preferred;
        std::string expected;
    } cases[] = {
        {AppLanguage::automatic, {"fr-FR", "zh-Hant-TW", "en-US"}, "zh-Hans"},
        {AppLanguage::automatic, {"fr-FR", "de-DE"}, "en"},
        {AppLanguage::automatic, {"en-GB", "zh-CN"}, "en"},
        {AppLanguage::automatic, {}, "en"},
        {AppLanguage::english, {"zh-CN"}, "en"},
        {AppLanguage::simplifiedChinese, {"en-US"}, "zh-Hans"},
    };
    for (const auto& c : cases) EXPECT_EQ(makeLocalization(c.language, c.preferred).identifier, c.expected);

    EXPECT_EQ(appLanguageFromJson(JSON::string("en")), AppLanguage::english);
    EXPECT_EQ(appLanguageFromJson(JSON::string("zh-Hans")), AppLanguage::simplifiedChinese);
    // An unknown code, a number and null all read as automatic, so a bad stored value does not
    // stop the loading.
    EXPECT_EQ(appLanguageFromJson(JSON::string("fr")), AppLanguage::automatic);
    EXPECT_EQ(appLanguageFromJson(JSON::uint(1)), AppLanguage::automatic);
    EXPECT_EQ(appLanguageFromJson(JSON::null()), AppLanguage::automatic);
}

TEST(LocalizationTest, PreferredLanguagesFromTheLocaleEnvironment) {
    // LANGUAGE goes before LANG and may hold several entries split by colons; the underscore
    // becomes a hyphen.
    EXPECT_EQ(preferredLanguages({{"LANGUAGE", "zh_TW:fr"}, {"LANG", "en_US.UTF-8"}}), (std::vector<std::string>{"zh-TW", "fr"}));
    // LC_MESSAGES also goes before LANG. Encoding and modifier are cut off, leaving "de-DE".
    EXPECT_EQ(preferredLanguages({{"LC_MESSAGES", "de_DE.UTF-8@euro"}, {"LANG", "en_US.UTF-8"}}), std::vector<std::string>{"de-DE"});
    // The C locale names no language, and an empty list makes the automatic choice English.
    EXPECT_EQ(preferredLanguages({{"LANG", "C.UTF-8"}}), std::vector<std::string>{});
}

TEST(LocalizationTest, LanguageDisplayNames) {
    EXPECT_EQ(languageDisplayName("yue-HK", true, en), "Cantonese");
    EXPECT_EQ(languageDisplayName("yue", false, zh), "粤语");
    // The flag decides how Chinese is named: false gives the spoken language, true the script.
    EXPECT_EQ(languageDisplayName("zh-CN", false, en), "Mandarin");
    EXPECT_EQ(languageDisplayName("zh-CN", true, en), "Chinese (Simplified)");
    EXPECT_EQ(languageDisplayName("zh-TW", true, en), "Chinese (Traditional)");
    EXPECT_EQ(languageDisplayName("zh-Hant", true, zh), "繁体中文");
    EXPECT_EQ(languageDisplayName("fr-CA", false, en), "French");
    EXPECT_EQ(languageDisplayName("fr-CA", false, zh), "法语");
    EXPECT_EQ(languageDisplayName("mul-IN", false, en), "Indian languages");
    // A code without a known name is returned unchanged.
    EXPECT_EQ(languageDisplayName("qqq", false, en), "qqq");
    EXPECT_EQ(languageListDisplayName({"en-US", "fr-FR", "de-DE"}, en), "English, French, and German");
    EXPECT_EQ(languageListDisplayName({}, en), "");
    // The keys localization joins with plain commas and no "and", and names en-US by its bare
    // language.
    EXPECT_EQ(languageListDisplayName({"en-US", "zh-CN"}, keys), "en, language.mandarin");
}

TEST(LocalizationTest, IssuesFromErrors) {
    DesktopIssue plain = DesktopIssue::from(std::runtime_error("disk on fire"));
    // An exception without a code becomes "generic", and its own text is kept only as details.
    EXPECT_EQ(plain, (DesktopIssue{"generic", {}, "disk on fire"}));

    ServiceError single("configuration", "One source", "configuration.single_source");
    // An explicit reason wins over the code, which moves into the details in front of the message.
    EXPECT_EQ(DesktopIssue::from(std::make_exception_ptr(single)), (DesktopIssue{"configuration.single_source", {}, "configuration: One source"}));
    // Without a reason the code takes its place, and the arguments are carried over.
    ServiceError codeOnly("google_http", "Bad status", std::nullopt, ServiceError::Arguments{{"status", "503"}});
    EXPECT_EQ(DesktopIssue::from(codeOnly).reason, "google_http");
    EXPECT_EQ(DesktopIssue::from(codeOnly).arguments.at("status"), "503");
}

TEST(LocalizationTest, IssueMessages) {
    struct Case {
        // A text whose arguments are incomplete is not shown with gaps: translation_unsupported
        // with a source but no target falls back to error.generic. An unknown reason is printed as
        // a code if it has no dot, as made_up_reason is, while "made.up" gives the generic text.
        DesktopIssue issue;
        DesktopLocalization localization;
        // Language codes in the arguments are shown as names by script, so zh-Hant becomes
        // "Chinese (Traditional)" in English.
        std::string expected;
    } cases[] = {
        {{"model_revision", {}, {}}, keys, "error.bundled_models"},
        {{"translation_unsupported", {{"source", "zh-Hant"}, {"target", "en-US"}}, {}}, en,
         "Translation from Chinese (Traditional) to English is not supported."},
        {{"translation_unsupported", {{"source", "zh-Hant"}, {"target", "en-US"}}, {}}, keys,
         "error.translation_unsupported(language.chinese_traditional, en)"},
        {{"translation_unsupported", {{"source", "zh-Hant"}}, {}}, keys, "error.generic"},
        {{"made_up_reason", {}, {}}, keys, "error.generic_code(made_up_reason)"},
        {{"made_up_reason", {}, {}}, en, "Something went wrong (made_up_reason)."},
        {{"made.up", {}, {}}, keys, "error.generic"},
        {{"generic", {}, {}}, en, "Something went wrong. Please try again."},
        {{"configuration.single_source", {}, {}}, keys, "error.configuration.single_source"},
        {{"configuration.model_languages", {{"detail", "Nemotron: sw-KE"}}, {}}, keys, "error.configuration.model_languages(Nemotron: sw-KE)"},
        {{"google_http", {{"status", "503"}}, {}}, zh, "网页翻译服务返回状态 503。"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.issue.message(c.localization), c.expected) << c.issue.reason;
}
