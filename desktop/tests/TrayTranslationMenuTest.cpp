#include <gtest/gtest.h>

#include "DesktopModelTestSupport.hpp"
#include "tray/TrayTranslationMenu.hpp"

using namespace TavikDesktop;

TEST(TrayTranslationMenu, RowValuesAndToggle) {
    const auto keys = DesktopLocalization::keys();
    const auto english = DesktopLocalization::english();
    EXPECT_EQ(captionModeRowValue("original", keys), "captions.original");
    EXPECT_EQ(captionModeRowValue("translation", keys), "captions.translation");
    EXPECT_EQ(captionModeRowValue("sideways", keys), "tray.both"); // not listed
    EXPECT_EQ(translationRowValue(false, "fr-FR", {}, keys), "tray.translation_off");
    EXPECT_EQ(translationRowValue(true, "fr-FR", {}, english), "French");
    // A target whose pair is missing is marked as the target list marks it.
    const LanguageMarks catalanMissing{{"ca", {LanguageMark::Kind::package, "apertium-eng-cat"}}};
    EXPECT_EQ(translationRowValue(true, "ca", catalanMissing, english), markedLanguageTitle("ca", true, catalanMissing, english));
    EXPECT_NE(translationRowValue(true, "ca", catalanMissing, english), languageDisplayName("ca", true, english));
    EXPECT_EQ(translationToggleTitle(true, keys), "translation.disable");
    EXPECT_EQ(translationToggleTitle(false, keys), "translation.enable");
    const std::pair<DesktopState, bool> states[] = {
        {DesktopState::idle, true},       {DesktopState::running, true}, {DesktopState::paused, true},
        {DesktopState::preparing, false}, {DesktopState::pausing, false}, {DesktopState::quitting, false},
    };
    for (auto [state, enabled] : states) EXPECT_EQ(translationToggleEnabled(state), enabled) << rawValue(state);
}

TEST(TrayTranslationMenu, ChoosingATargetSwitchesTranslationOn) {
    support::ModelFixture f;
    f.storePreferences([](AppPreferences& p) {
        p.configuration.translation = TavikServices::TranslationService::none;
        p.remembered = RememberedSettings::from(p.configuration);
        p.remembered->translationService = TavikServices::TranslationService::web;
    });
    auto model = f.make();
    ASSERT_EQ(model->preferences().configuration.translation, TavikServices::TranslationService::none);
    selectTranslationTarget(*model, "fr-FR");
    EXPECT_EQ(model->preferences().configuration.target, "fr-FR");
    EXPECT_EQ(model->preferences().configuration.translation, TavikServices::TranslationService::web);

    selectTranslationService(*model, TavikServices::TranslationService::none);
    EXPECT_EQ(model->preferences().configuration.translation, TavikServices::TranslationService::none);

    selectCaptionMode(*model, "translation");
    EXPECT_EQ(model->preferences().appearance.mode, "translation");
    EXPECT_EQ(model->captionMode(), "translation");
}
