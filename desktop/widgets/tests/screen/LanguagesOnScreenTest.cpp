// The languages a new user meets, in both interface languages, on a computer with an English speech
// model and an English → Spanish pair only: defaults that can run, automatic detection that ticks
// only what this computer can recognise and says why it needs more.

#include <gtest/gtest.h>

#include <QTest>

#include "ScreenTestSupport.hpp"
#include "settings/CandidateLanguageButton.hpp"
#include "settings/SettingsBlockWidgets.hpp"

namespace TavikDesktop {
namespace {

using namespace screen;
using tavik::platform::TranslationPairStatus;
using tavik::platform::speech::AssetStatus;

// English can be recognised and translated into Spanish; Mandarin is known but not installed.
void englishOnly(support::ModelFixture& f) {
    f.speech->statuses = {{"en-US", AssetStatus::installed}, {"zh-CN", AssetStatus::supported}};
    f.translator->setStatus("en-US", "zh-CN", TranslationPairStatus::supported);
    f.translator->setStatus("en-US", "es-ES", TranslationPairStatus::installed);
}

std::string storedLanguage(AppLanguage language) { return language == AppLanguage::english ? "en" : "zh-Hans"; }

class LanguagesOnScreen : public ::testing::TestWithParam<AppLanguage> {};

// A stored document that names only its interface language: the rest as a new user gets it, and
// automatic detection switched on in the settings ticks English alone and says it needs two.
TEST_P(LanguagesOnScreen, AStoredInterfaceLanguageAloneStartsWithDefaultsThatRun) {
    DesktopScreenFixture s(GetParam(), {.document = "{\"appLanguage\":\"" + storedLanguage(GetParam()) + "\"}",
                                        .computer = englishOnly});
    const auto& configuration = s.model->preferences().configuration;
    EXPECT_EQ(configuration.candidates, std::vector<std::string>{});
    EXPECT_EQ(configuration.locale, "en-US");
    EXPECT_EQ(configuration.target, "es-ES");
    EXPECT_EQ(s.model->localization(), GetParam() == AppLanguage::english ? DesktopLocalization::english()
                                                                           : DesktopLocalization::simplifiedChinese());

    SettingsWindow& settings = s.openSettings();
    settings.pageAction(SettingsPage::languages)->trigger();
    s.settle();
    auto* detect = settings.pageWidget()->findChild<SettingsSwitch*>(QStringLiteral("detectLanguage"));
    auto* note = settings.pageWidget()->findChild<SettingsNote*>(QStringLiteral("automaticNote"));
    ASSERT_TRUE(detect && note);
    EXPECT_FALSE(detect->isChecked());
    EXPECT_FALSE(note->isVisible());
    QTest::mouseClick(detect, Qt::LeftButton, Qt::NoModifier, detect->rect().center());
    s.settle();
    EXPECT_TRUE(detect->isChecked());
    EXPECT_EQ(s.model->preferences().configuration.candidates, std::vector<std::string>{"en-US"});
    auto* candidates = settings.pageWidget()->findChild<CandidateLanguageButton*>();
    ASSERT_TRUE(candidates && candidates->isVisible());
    EXPECT_EQ(candidates->text().toStdString(), languageDisplayName("en-US", false, s.localization));
    ASSERT_TRUE(note->isVisible());
    EXPECT_NE(note->text().toStdString().find(languageDisplayName("en-US", false, s.localization)), std::string::npos)
        << note->text().toStdString();

    // The status window's automatic submenu ticks the same and says the same.
    const auto controller = s.statusMenu().view().controller();
    const auto automatic = controller->item(TrayMenuEntry::recognitionAutomatic);
    ASSERT_TRUE(automatic);
    std::vector<std::string> ticked;
    bool noted = false;
    for (const auto& item : automatic->submenu->items) {
        if (item->checkBox && item->checked) ticked.push_back(item->title);
        noted = noted || (!item->hidden && item->title == note->text().toStdString());
    }
    EXPECT_EQ(ticked, std::vector<std::string>{languageDisplayName("en-US", false, s.localization)});
    EXPECT_TRUE(noted);

    // And a session starts: nothing it needs is missing.
    s.model->start(false);
    s.settle();
    EXPECT_FALSE(s.model->notice()) << s.model->notice()->message(s.localization);
    EXPECT_NE(s.model->state(), DesktopState::idle);
}

INSTANTIATE_TEST_SUITE_P(BothLanguages, LanguagesOnScreen,
                         ::testing::Values(AppLanguage::english, AppLanguage::simplifiedChinese),
                         [](const auto& info) { return languageName(info.param); });

} // namespace
} // namespace TavikDesktop
