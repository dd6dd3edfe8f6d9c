/*
 * Runs the languages page against a model that starts on the cloud recogniser with two candidate
 * languages, and checks that rows appear and disappear with the chosen engine and translation
 * service. The shared fixture stores the preferences, makes the model, waits for the system's
 * languages and only then opens the view. Choices go through the real menus, and results are read
 * back from the model's preferences. Values that a choice puts out of sight must return unchanged
 * when it is reversed.
 */
#include "settings/SettingsLanguagesPage.hpp"

#include "SettingsPagesTestSupport.hpp"

namespace TavikDesktop {
namespace {

using support::chooseValue;
using support::PagesFixture;
using support::shown;
using support::values;

// Adds a prepared starting state to the pages' fixture. `openLanguages()` is meant to be called
// once per test, before the page is made.
struct LanguagesFixture : PagesFixture {
    // A cloud profile with two candidates and speakers told apart, and the system list loaded.
    SettingsViewBridge& openLanguages() {
        // Stored before `make()`, so that the model starts with this profile and does not have to
        // be changed afterwards.
        storePreferences([](AppPreferences& p) {
            p.configuration.backend = TavikServices::RecognitionBackend::cloud;
            p.configuration.candidates = {"en", "zh"};
            p.configuration.locale = "en";
            p.configuration.diarization = true;
        });
        make();
        model->refreshLanguageSupport();
        // The list arrives some time after it is asked for; waiting here gives the page a filled
        // list from the beginning.
        runUntil([&] { return !model->supportedSpeechLocales().empty(); });
        navigation->setPage(SettingsPage::languages);
        return open();
    }
};

TEST(SettingsLanguagesPage, EngineRoundTripRestoresTheCloudProfile) {
    LanguagesFixture f;
    std::unique_ptr<SettingsLanguagesPage> page(makeLanguagesPage(f.openLanguages()));
    // The control's parent is its row, and the row is what gets hidden. `isHidden()` tells the
    // row's own state although this test never shows the page; `isVisible()` would be false for
    // every row.
    EXPECT_FALSE(page->speakers()->parentWidget()->isHidden());
    EXPECT_TRUE(page->speakers()->isChecked());
    EXPECT_FALSE(page->candidateButton()->parentWidget()->isHidden());
    EXPECT_TRUE(page->initialLanguagePicker()->parentWidget()->isHidden()); // the cloud service decides

    chooseValue(page->enginePicker(), "apple-speech");
    EXPECT_EQ(f.model->preferences().configuration.backend, TavikServices::RecognitionBackend::system);
    EXPECT_TRUE(page->speakers()->parentWidget()->isHidden());
    EXPECT_TRUE(page->allLanguages()->parentWidget()->isHidden());
    // Changes a setting while the system engine is active, so the return to the cloud below also
    // shows that this change does not spill into the cloud's profile.
    page->detectLanguage()->click(); // a fixed language on the system recogniser
    EXPECT_FALSE(page->fixedLanguagePicker()->parentWidget()->isHidden());

    chooseValue(page->enginePicker(), "soniox");
    const SessionConfiguration& restored = f.model->preferences().configuration;
    EXPECT_EQ(restored.backend, TavikServices::RecognitionBackend::cloud);
    // The two candidates and the speaker setting are those stored by the fixture; nothing in this
    // test sets them again.
    EXPECT_EQ(restored.candidates, (std::vector<std::string>{"en", "zh"}));
    EXPECT_TRUE(restored.diarization);
    EXPECT_TRUE(page->speakers()->isChecked());
    EXPECT_FALSE(page->candidateButton()->parentWidget()->isHidden());
}

// Triggers the menu's action for `service` and lets the loop finish the change. A value with no
// action triggers nothing and reports no failure, so a misspelt service shows up only in the
// checks that follow.
void chooseService(LanguagesFixture& f, SettingsLanguagesPage* page, const std::string& service) {
    for (QAction* action : page->servicePicker()->serviceMenu().actions())
        if (action->data().toString().toStdString() == service) action->trigger();
    f.main->runUntilIdle();
}

TEST(SettingsLanguagesPage, TargetRowOnlyWhileTranslating) {
    LanguagesFixture f;
    std::unique_ptr<SettingsLanguagesPage> page(makeLanguagesPage(f.openLanguages()));
    std::vector<std::string> services;
    // Separators carry no service, so they are left out of the comparison.
    for (QAction* action : page->servicePicker()->serviceMenu().actions())
        if (!action->isSeparator()) services.push_back(action->data().toString().toStdString());
    EXPECT_EQ(services, (std::vector<std::string>{"apple", "google", "none"}));
    EXPECT_FALSE(page->targetRow()->isHidden());
    // Remembered before translation is switched off, to show that hiding the row does not clear
    // the target language.
    const std::string target = f.view->settings().configuration.target;

    chooseService(f, page.get(), "none");
    EXPECT_EQ(f.model->preferences().configuration.translation, TavikServices::TranslationService::none);
    EXPECT_TRUE(page->targetRow()->isHidden());
    EXPECT_EQ(f.view->settings().configuration.target, target); // kept while off

    chooseService(f, page.get(), "google");
    EXPECT_FALSE(page->targetRow()->isHidden());
    // A selected index means that the kept target is still an entry in the rebuilt list, not
    // merely a leftover title.
    EXPECT_EQ(page->targetPicker()->state().selectedIndex().has_value(), true);
    EXPECT_EQ(shown(page->targetPicker()), languageDisplayName(target, true, DesktopLocalization::english()));
}

TEST(SettingsLanguagesPage, CandidateTicksReachTheModelWhenThePopupCloses) {
    LanguagesFixture f;
    std::unique_ptr<SettingsLanguagesPage> page(makeLanguagesPage(f.openLanguages()));
    CandidateLanguageButton* button = page->candidateButton();
    button->click();
    ASSERT_TRUE(button->popup()->isVisible());
    ASSERT_NE(button->checkBox("fr"), nullptr);
    button->checkBox("fr")->click();
    // The count line already includes French, 3 with English and Chinese, while the model still
    // holds 2: ticks collect in the popup's draft.
    EXPECT_EQ(button->countLine()->text().toStdString(), localizedText("recognition.soniox_count", {"3"}, DesktopLocalization::english()));
    EXPECT_EQ(f.model->preferences().configuration.candidates.size(), 2u); // only the draft so far
    // Hiding the popup is what hands the draft over. The new language goes to the end, so the
    // earlier order is kept.
    button->popup()->hide();
    EXPECT_EQ(f.model->preferences().configuration.candidates, (std::vector<std::string>{"en", "zh", "fr"}));
    EXPECT_EQ(f.view->settings().configuration.candidates, (std::vector<std::string>{"en", "zh", "fr"}));
}

TEST(SettingsLanguagesPage, ServicesWithoutTheirSetUpSaySoAndWhere) {
    for (bool setUp : {true, false}) {
        SCOPED_TRACE(setUp ? "set up" : "nothing set up");
        LanguagesFixture f;
        // Emptied before `openLanguages()` makes the model, so the model starts without any
        // service set up.
        if (!setUp) f.environment.clear();
        std::unique_ptr<SettingsLanguagesPage> page(makeLanguagesPage(f.openLanguages()));
        // The web note concerns translation, so a web service is chosen first; the cloud note
        // concerns the recogniser the fixture already selected.
        chooseService(f, page.get(), "google");
        auto* cloud = page->findChild<SettingsNote*>(QStringLiteral("cloudSetupNote"));
        auto* web = page->findChild<SettingsNote*>(QStringLiteral("webSetupNote"));
        ASSERT_TRUE(cloud && web);
        EXPECT_EQ(cloud->isHidden(), setUp);
        EXPECT_EQ(web->isHidden(), setUp);
        if (!setUp) {
            EXPECT_EQ(cloud->text().toStdString(), localizedText("recognition.cloud_setup", DesktopLocalization::english()));
            EXPECT_EQ(web->text().toStdString(), localizedText("translation.web_setup", DesktopLocalization::english()));
        }
        // The picker's title carries the same news as the note: the plain name when set up, the
        // name inside the "not set up" text otherwise.
        EXPECT_EQ(shown(page->enginePicker()),
                  setUp ? "Soniox" : localizedText("service.not_set_up", {"Soniox"}, DesktopLocalization::english()));
    }
}

} // namespace
} // namespace TavikDesktop
