/*
 * Checks how recognitionSection() turns preferences, an optional open draft and the offered
 * languages into what the menu shows: ticks, enabled boxes, count title and the one-language tick.
 * A draft, when given, takes the place of the stored preferences. The key-only localization makes
 * titles come out as a key with its arguments, so the expected text does not depend on a
 * translation.
 */
#include <gtest/gtest.h>

#include "tray/RecognitionSection.hpp"

using namespace TavikDesktop;

namespace {

using Locales = std::vector<std::string>;

// Needs at least one candidate, because at(0) throws on an empty list. The all-languages flag is
// set before updateRemembered() so that it is part of what gets recorded.
AppPreferences storedProfile(std::string backend, Locales candidates, bool allLanguages = false) {
    auto preferences = AppPreferences::defaults("/tmp/models");
    preferences.configuration.backend = TavikServices::RecognitionBackendName(std::move(backend));
    preferences.configuration.candidates = std::move(candidates);
    preferences.configuration.locale = preferences.configuration.candidates.at(0);
    preferences.configuration.allLanguages = allLanguages;
    preferences.updateRemembered();
    return preferences;
}

} // namespace

TEST(RecognitionSection, CandidateBoxesFollowTheLimits) {
    const Locales eight{"en-US", "zh-CN", "fr-FR", "de-DE", "es-ES", "it-IT", "ja-JP", "ko-KR"};
    Locales offered = eight;
    offered.push_back("pt-BR");
    // Nine languages are offered and eight are ticked, so the unticked pt-BR is disabled while the
    // ticked ones can still be removed.
    const auto full = recognitionSection(storedProfile("apple-speech", eight), nullptr, offered, DesktopLocalization::keys());
    EXPECT_TRUE(full.automatic);
    EXPECT_EQ(full.countTitle, "recognition.count(8)");
    EXPECT_EQ(full.candidates.back(), (RecognitionSection::Candidate{"pt-BR", false, false}));
    EXPECT_EQ(full.candidates.front(), (RecognitionSection::Candidate{"en-US", true, true}));

    const auto single = recognitionSection(storedProfile("apple-speech", {"en-US"}), nullptr, offered, DesktopLocalization::keys());
    EXPECT_EQ(single.candidates.front(), (RecognitionSection::Candidate{"en-US", true, false})); // the last one stays
    EXPECT_TRUE(single.candidates.back().enabled);
}

TEST(RecognitionSection, AllLanguagesAndTheDraft) {
    const auto preferences = storedProfile("soniox", {"en-US", "zh-CN"}, true);
    const auto section = recognitionSection(preferences, nullptr, {"en-US", "zh-CN"}, DesktopLocalization::keys());
    EXPECT_TRUE(section.allLanguages);
    EXPECT_TRUE(section.countHidden);
    EXPECT_TRUE(section.initialLanguageHidden);
    // The boxes are unticked but stay enabled, since ticking one is the way out of all languages.
    for (const auto& candidate : section.candidates) EXPECT_EQ(candidate, (RecognitionSection::Candidate{candidate.locale, false, true}));

    // While the menu is open the draft is shown, not what is stored.
    RecognitionMenuDraft draft(preferences);
    // With all languages on, toggling zh-CN ticks it although it is already a stored candidate.
    // The list becomes {zh-CN}, the count is 1, and its box is disabled as the last one left.
    draft.toggle("zh-CN");
    const auto edited = recognitionSection(preferences, &draft, {"en-US", "zh-CN"}, DesktopLocalization::keys());
    EXPECT_FALSE(edited.allLanguages);
    EXPECT_EQ(edited.countTitle, "recognition.soniox_count(1)");
    EXPECT_EQ(edited.initialLanguages, Locales{"zh-CN"});
    EXPECT_EQ(edited.candidates[1], (RecognitionSection::Candidate{"zh-CN", true, false}));
}

TEST(RecognitionSection, TheOneLanguageTickIsTheStoredLanguage) {
    const Locales offered{"en-US", "zh-CN", "de-DE"};
    struct Case {
        const char* name;
        std::string locale;
        Locales candidates;
        std::string rememberedFixed;
        std::optional<std::string> ticked;
    };
    // With no candidates the current locale decides, and "de" finds the offered de-DE. With
    // candidates the locale zh-CN is passed over for the remembered fixed language, de-DE.
    const Case cases[] = {
        {"fixed German, an older fixed language remembered", "de-DE", {}, "en-US", "de-DE"},
        {"fixed German stored by its language alone", "de", {}, "de", "de-DE"},
        {"automatic: the language one language would use", "zh-CN", {"en-US", "zh-CN"}, "de-DE", "de-DE"},
    };
    for (const Case& c : cases) {
        auto preferences = AppPreferences::defaults("/tmp/models");
        preferences.configuration.locale = c.locale;
        preferences.configuration.candidates = c.candidates;
        preferences.remembered = RememberedSettings::from(preferences.configuration);
        // Set after from(), which replaces the whole remembered value and would wipe out this
        // override.
        preferences.remembered->fixedLocale = c.rememberedFixed;
        EXPECT_EQ(recognitionSection(preferences, nullptr, offered, DesktopLocalization::keys()).fixedLocale, c.ticked) << c.name;
    }
}
