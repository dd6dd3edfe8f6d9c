/*
 * Checks that language edits made in a RecognitionMenuDraft stay in the draft until they are
 * committed as a whole. The tests build preferences, edit a draft of them, then read its value or
 * the result of committed(), which is empty when there is nothing to apply. The last test runs
 * commit() against a model, where the bool tells an applied edit from an untouched draft. An empty
 * candidate list goes with a fixed language, a filled one with automatic choice.
 */
#include <gtest/gtest.h>

#include "DesktopModelTestSupport.hpp"
#include "tray/RecognitionMenuDraft.hpp"

using namespace TavikDesktop;

namespace {

using Locales = std::vector<std::string>;

// The list is tested for emptiness before [0] is read, and is read from the configuration because
// the parameter has been moved from. updateRemembered() comes last so that it sees the finished
// configuration.
AppPreferences stored(std::string backend, Locales candidates) {
    auto preferences = AppPreferences::defaults("/tmp/models");
    preferences.configuration.backend = TavikServices::RecognitionBackendName(std::move(backend));
    preferences.configuration.candidates = std::move(candidates);
    preferences.configuration.locale = preferences.configuration.candidates.empty() ? "en-US" : preferences.configuration.candidates[0];
    preferences.updateRemembered();
    return preferences;
}

} // namespace

TEST(RecognitionMenuDraft, EditsCommitOnceAsAWhole) {
    const auto preferences = stored("apple-speech", {"en-US", "zh-CN"});
    RecognitionMenuDraft draft(preferences);
    // New languages join at the end and a ticked one is removed: {en-US, zh-CN} becomes {en-US,
    // fr-FR, de-DE}, in ticking order.
    draft.toggle("fr-FR");
    draft.toggle("de-DE");
    draft.toggle("zh-CN");
    EXPECT_EQ(draft.candidates(), (Locales{"en-US", "fr-FR", "de-DE"}));
    EXPECT_EQ(draft.original, preferences);

    const auto result = draft.committed(preferences);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->configuration.candidates, (Locales{"en-US", "fr-FR", "de-DE"}));
    EXPECT_EQ(result->remembered->automaticCandidates, (Locales{"en-US", "fr-FR", "de-DE"}));
}

TEST(RecognitionMenuDraft, NothingToCommit) {
    const auto preferences = stored("apple-speech", {"en-US", "zh-CN"});
    RecognitionMenuDraft untouched(preferences);
    EXPECT_EQ(untouched.committed(preferences), std::nullopt);

    RecognitionMenuDraft otherEngine(preferences);
    otherEngine.toggle("fr-FR");
    auto switched = preferences;
    // The draft holds a real edit, but it was made for another engine, so it is dropped.
    switched.configuration.backend = TavikServices::RecognitionBackend::cloud; // the settings window changed the engine meanwhile
    EXPECT_EQ(otherEngine.committed(switched), std::nullopt);
}

TEST(RecognitionMenuDraft, LimitsOfTheCandidateList) {
    const Locales eight{"en-US", "zh-CN", "fr-FR", "de-DE", "es-ES", "it-IT", "ja-JP", "ko-KR"};
    RecognitionMenuDraft full(stored("apple-speech", eight));
    // A ninth language is ignored and pushes none of the eight out.
    full.toggle("pt-BR");
    EXPECT_EQ(full.candidates(), eight);

    RecognitionMenuDraft single(stored("apple-speech", {"en-US"}));
    // The last language cannot be unticked, since an empty list would mean fixed mode.
    single.toggle("en-US");
    EXPECT_EQ(single.candidates(), (Locales{"en-US"}));
}

TEST(RecognitionMenuDraft, TickingEndsAllLanguages) {
    auto preferences = stored("soniox", {"en-US", "zh-CN"});
    RecognitionMenuDraft draft(preferences);
    draft.selectAllLanguages();
    // The stored en-US and zh-CN do not come back: ticking starts a new list.
    draft.toggle("fr-FR");
    EXPECT_FALSE(draft.value.configuration.allLanguages);
    EXPECT_EQ(draft.value.configuration.candidates, (Locales{"fr-FR"}));
}

TEST(RecognitionMenuDraft, FixedModeKeepsTheAutomaticChoices) {
    const auto preferences = stored("apple-speech", {"en-US", "zh-CN"});
    RecognitionMenuDraft draft(preferences);
    draft.selectFixed("fr-FR");
    const auto result = draft.committed(preferences);
    ASSERT_TRUE(result);
    EXPECT_TRUE(result->configuration.candidates.empty());
    EXPECT_FALSE(result->configuration.allLanguages);
    EXPECT_EQ(result->configuration.locale, "fr-FR");
    EXPECT_EQ(result->remembered->fixedLocale, "fr-FR");
    EXPECT_EQ(result->remembered->automaticCandidates, (Locales{"en-US", "zh-CN"}));

    // The committed candidates are empty here, so the restored list can only come from the
    // remembered settings.
    RecognitionMenuDraft back(*result);
    back.selectAutomatic();
    EXPECT_EQ(back.value.configuration.candidates, (Locales{"en-US", "zh-CN"}));
}

TEST(RecognitionMenuDraft, CommitsToTheModel) {
    support::ModelFixture f;
    auto model = f.make();
    RecognitionMenuDraft untouched(model->preferences());
    EXPECT_FALSE(untouched.commit(*model));

    RecognitionMenuDraft draft(model->preferences());
    draft.selectFixed("fr-FR");
    EXPECT_TRUE(draft.commit(*model));
    EXPECT_EQ(model->preferences().configuration.locale, "fr-FR");
    EXPECT_TRUE(model->preferences().configuration.candidates.empty());
}
