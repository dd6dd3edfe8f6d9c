// The languages a new user meets, in both interface languages, on a computer with an English speech
// model and an English → Spanish pair only: defaults that can run, automatic detection that ticks
// only what this computer can recognise and says why it needs more.

#include <gtest/gtest.h>

#include <QPushButton>
#include <QCheckBox>
#include <QMenu>
#include <QPointer>
#include <QTest>
#include <QWidgetAction>

#include "DesktopScreenTestSupport.hpp"
#include "common/WidgetText.hpp"
#include "run/StartupStage.hpp"
#include "settings/CandidateLanguageButton.hpp"
#include "settings/SettingsBlockWidgets.hpp"

namespace TavikDesktop {
namespace {

using namespace screen;
using tavik::platform::TranslationPairStatus;
using tavik::platform::speech::AssetStatus;

// English can be recognised and translated into Spanish; Mandarin is known but not installed, and
// so is the pair into Catalan, which a package adds.
void englishOnly(support::ModelFixture& f) {
    f.speech->statuses = {{"en-US", AssetStatus::installed}, {"zh-CN", AssetStatus::supported}};
    f.translator->setLanguages({"en", "es", "zh", "ca"});
    f.translator->setStatus("en-US", "zh-CN", TranslationPairStatus::supported);
    f.translator->setStatus("en-US", "es-ES", TranslationPairStatus::installed);
    f.translator->setStatus("en-US", "ca", TranslationPairStatus::supported);
    f.translator->setPackage("en-US", "ca", "apertium-eng-cat");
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
    ASSERT_TRUE(showPage(*s.f.main, settings, SettingsPage::languages));
    auto* detect = settings.pageWidget()->findChild<SettingsSwitch*>(QStringLiteral("detectLanguage"));
    auto* note = settings.pageWidget()->findChild<SettingsNote*>(QStringLiteral("automaticNote"));
    ASSERT_TRUE(detect && note);
    EXPECT_FALSE(detect->isChecked());
    EXPECT_FALSE(note->isVisible());
    QTest::mouseClick(detect, Qt::LeftButton, Qt::NoModifier, detect->rect().center());
    EXPECT_TRUE(s.waitFor([&] { return detect->isChecked() && note->isVisible() && s.idle(); }))
        << "the switch did not turn detection on";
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
    EXPECT_TRUE(s.waitFor([&] { return s.model->state() != DesktopState::idle && s.idle(); }));
    EXPECT_FALSE(s.model->notice()) << s.model->notice()->message(s.localization);
    EXPECT_NE(s.model->state(), DesktopState::idle);
}

// Catalan chosen while its pair is missing: the status menu's translation row marks it as the list
// does; after "Continue without translation" the settings say so as the status menu does.
TEST_P(LanguagesOnScreen, TheSettingsFollowContinuingWithoutTranslation) {
    DesktopScreenFixture s(GetParam(), {.preferences = [](AppPreferences& p) {
                                            p.configuration.candidates.clear();
                                            p.configuration.locale = "en-US";
                                            p.configuration.target = "ca";
                                        },
                                        .computer = englishOnly});
    const auto controller = s.statusMenu().view().controller();
    auto rowValue = [&](TrayMenuEntry entry) {
        const auto item = controller->item(entry);
        return item && item->row ? item->row->value() : std::string();
    };
    const std::string marked = markedLanguageTitle("ca", true, s.model->translationMarks(), s.localization);
    EXPECT_NE(marked, languageDisplayName("ca", true, s.localization));
    EXPECT_EQ(rowValue(TrayMenuEntry::translation), marked);

    s.f.resourceError = std::make_exception_ptr(StartupResourceFailure(
        std::make_exception_ptr(TavikServices::ServiceError("translation_assets_missing", "missing")), true));
    s.model->start(false);
    ASSERT_TRUE(s.waitFor([&] { return s.model->canUseOriginalOnly() && s.idle(); })) << "the start did not fail";
    s.f.resourceError = nullptr;

    SettingsWindow& settings = s.openSettings();
    ASSERT_TRUE(showPage(*s.f.main, settings, SettingsPage::languages));
    QPushButton* continueWithout = nullptr;
    for (auto* button : settings.findChildren<QPushButton*>())
        if (button->isVisible() && button->text() == localizedQtText("startup.original_only", s.localization)) continueWithout = button;
    ASSERT_TRUE(continueWithout);
    QTest::mouseClick(continueWithout, Qt::LeftButton, Qt::NoModifier, continueWithout->rect().center());
    ASSERT_TRUE(s.waitFor([&] { return s.model->originalOnlySession() && s.idle(); })) << "no session without translation";
    EXPECT_EQ(rowValue(TrayMenuEntry::translation), localizedText("tray.translation_off", s.localization));
    EXPECT_EQ(rowValue(TrayMenuEntry::captions), localizedText("captions.original", s.localization));
    auto* note = settings.pageWidget()->findChild<SettingsNote*>(QStringLiteral("originalOnlyNote"));
    ASSERT_TRUE(note);
    EXPECT_TRUE(note->isVisible());

    // Once that session ended, the status window and the page show the stored choice again.
    s.model->stop(false);
    ASSERT_TRUE(s.f.reach(DesktopState::paused));
    EXPECT_TRUE(s.waitUntilIdle());
    EXPECT_EQ(rowValue(TrayMenuEntry::translation), marked);
    EXPECT_EQ(rowValue(TrayMenuEntry::captions), localizedText("tray.both", s.localization));
    EXPECT_FALSE(note->isVisible());
}

// The same document on a computer that also recognises French (and translates it): in the status
// window, the automatic submenu ticks only what this computer can recognise while one language is in
// force, and ticking French there turns detection on among English and French, leaving Mandarin out.
TEST_P(LanguagesOnScreen, TheStatusWindowTurnsDetectionOnAmongWhatCanBeRecognised) {
    DesktopScreenFixture s(GetParam(), {.document = "{\"appLanguage\":\"" + storedLanguage(GetParam()) + "\"}",
                                        .computer = [](support::ModelFixture& f) {
                                            englishOnly(f);
                                            f.speech->statuses["fr-FR"] = AssetStatus::installed;
                                            f.translator->setStatus("fr-FR", "es-ES", TranslationPairStatus::installed);
                                        }});
    ASSERT_EQ(s.model->preferences().configuration.candidates, std::vector<std::string>{});
    TrayStatusWindow& window = s.statusWindow();
    const auto controller = s.statusMenu().view().controller();
    QMenu* submenu = s.openSubmenu(TrayMenuEntry::recognitionAutomatic);
    ASSERT_TRUE(submenu);
    const auto automatic = controller->item(TrayMenuEntry::recognitionAutomatic);
    ASSERT_TRUE(automatic);
    const auto name = [&](const char* locale) { return languageDisplayName(locale, false, s.localization); };
    const auto ticked = [&] {
        std::vector<std::string> out;
        for (const auto& item : automatic->submenu->items)
            if (item->checkBox && item->checked) out.push_back(item->title);
        return out;
    };
    EXPECT_EQ(ticked(), std::vector<std::string>{name("en-US")});

    std::shared_ptr<TrayMenuItem> french;
    for (const auto& item : automatic->submenu->items)
        if (item->checkBox && item->title == name("fr-FR")) french = item;
    ASSERT_TRUE(french);
    auto* box = qobject_cast<QWidgetAction*>(window.view().action(*french))->defaultWidget()->findChild<QCheckBox*>();
    ASSERT_TRUE(box && box->isVisible());
    const QPointer<QMenu> opened = submenu;
    QTest::mouseClick(box, Qt::LeftButton, Qt::NoModifier, box->rect().center());
    EXPECT_TRUE(s.waitUntilIdle());
    // Closing the menu applies what was ticked: the one open now, where the click built it anew.
    QMenu* open = opened ? opened.data() : window.view().action(*controller->item(TrayMenuEntry::recognitionAutomatic))->menu();
    ASSERT_TRUE(open);
    open->hide();
    EXPECT_TRUE(s.waitUntilIdle());
    EXPECT_EQ(s.model->preferences().configuration.candidates, (std::vector<std::string>{"en-US", "fr-FR"}));
    s.model->start(false);
    EXPECT_TRUE(s.waitFor([&] { return s.model->state() != DesktopState::idle && s.idle(); }));
    EXPECT_FALSE(s.model->notice()) << s.model->notice()->message(s.localization);
}

INSTANTIATE_TEST_SUITE_P(BothLanguages, LanguagesOnScreen,
                         ::testing::Values(AppLanguage::english, AppLanguage::simplifiedChinese),
                         [](const auto& info) { return languageName(info.param); });

} // namespace
} // namespace TavikDesktop
