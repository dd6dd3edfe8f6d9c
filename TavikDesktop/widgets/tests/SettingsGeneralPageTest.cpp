/*
 * Drives the general settings page through its own controls and checks both the working copy and
 * the model behind it. The fixture supplies fixed applications and input devices and two hand-run
 * loops, so the results depend neither on the machine's devices nor on timing. Each test builds
 * its own page from a fresh context, acts by clicks or chosen values, and reads the outcome from
 * preferences, files or widget state.
 */
#include "SettingsGeneralPage.hpp"

#include <filesystem>

#include "SettingsPagesTestSupport.hpp"

namespace TavikDesktop {
namespace {

using support::chooseValue;
using support::PagesFixture;
using support::values;

// Adds the source lists to the shared page fixture. The background loop is separate from the main
// one, so a test decides when the work on each of them runs.
struct GeneralFixture : PagesFixture {
    std::shared_ptr<tavik::platform::ManualMainLoop> background = std::make_shared<tavik::platform::ManualMainLoop>();
    std::shared_ptr<SettingsSources> sources;

    SettingsPageContext generalContext() {
        // The local variable hides the member function of the same name, hence the explicit this.
        SettingsPageContext context = this->context();
        SettingsSources::Environment environment;
        environment.main = main;
        environment.running = [] {
            // Radio is listed before Player on purpose of order: the test below expects Player
            // first, which shows that the list is sorted by name.
            return std::vector<DesktopApplications::RunningApplication>{{"/usr/bin/radio", std::string("Radio"), std::nullopt},
                                                                        {"/usr/bin/player", std::string("Player"), std::nullopt}};
        };
        environment.inputs = [] { return std::vector<AudioInputDevice>{{4, "USB Mic", "usb-4"}}; };
        environment.background = background;
        sources = SettingsSources::make(environment);
        context.sources = sources;
        return context;
    }
};

TEST(SettingsGeneralPage, SourceChoiceShowsItsRowsAndEditsTheWorkingCopy) {
    GeneralFixture f;
    std::unique_ptr<SettingsGeneralPage> page(makeGeneralPage(f.generalContext()));
    page->show(); // each visit reloads the lists
    // The loops run in the order main, background, main, so that work posted from one to the other
    // and back is done before the lists are checked.
    f.main->runUntilIdle();
    f.background->runUntilIdle();
    f.main->runUntilIdle();

    EXPECT_EQ(values(page->sourcePicker()), (std::vector<std::string>{"system", "mic", "app"}));
    // The picker's parent is its row. isHidden() reports the row's own state, so it does not
    // depend on whether the page is on screen.
    EXPECT_TRUE(page->applicationPicker()->parentWidget()->isHidden());
    EXPECT_TRUE(page->devicePicker()->parentWidget()->isHidden());

    chooseValue(page->sourcePicker(), "app");
    EXPECT_EQ(f.copy.configuration.applicationBundleID, "/usr/bin/player"); // the first by name
    // The same value in the copy and in the model shows that the edit was handed on, not just kept
    // by the page.
    EXPECT_EQ(f.model->preferences().configuration.applicationBundleID, "/usr/bin/player");
    EXPECT_FALSE(page->applicationPicker()->parentWidget()->isHidden());
    EXPECT_EQ(page->applicationPicker()->currentText().toStdString(), "Player");
    // The last item opens the application picker and keeps the selection.
    page->applicationPicker()->choose(page->applicationPicker()->count() - 1);
    // The counter is raised by the fixture's chooseApplication, so 1 means the action ran exactly
    // once.
    EXPECT_EQ(f.chosenApplications, 1);
    EXPECT_EQ(f.copy.configuration.applicationBundleID, "/usr/bin/player");

    chooseValue(page->sourcePicker(), "mic");
    // Leaving the application source clears the stored application.
    EXPECT_EQ(f.copy.configuration.applicationBundleID, std::nullopt);
    EXPECT_TRUE(page->applicationPicker()->parentWidget()->isHidden());
    EXPECT_FALSE(page->devicePicker()->parentWidget()->isHidden());
    EXPECT_EQ(values(page->devicePicker()), (std::vector<std::string>{"", "usb-4"}));
    chooseValue(page->devicePicker(), "usb-4");
    EXPECT_EQ(f.model->preferences().microphoneUID, "usb-4");
}

TEST(SettingsGeneralPage, InterfaceLanguageIsStoredAtOnceAndRelabelsThePage) {
    GeneralFixture f;
    std::unique_ptr<SettingsGeneralPage> page(makeGeneralPage(f.generalContext()));
    // Only growth from here on counts, as building the fixture and the page may already have
    // recorded changes.
    const int changesBefore = static_cast<int>(f.changes.size());
    chooseValue(page->languagePicker(), "zh-Hans");
    EXPECT_EQ(f.model->preferences().appLanguage, AppLanguage::simplifiedChinese);
    EXPECT_GT(static_cast<int>(f.changes.size()), changesBefore);
    // Rebuilt in the new language.
    EXPECT_EQ(page->languagePicker()->currentText().toStdString(), localizedText("settings.language_zh_hans", DesktopLocalization::simplifiedChinese()));
}

TEST(SettingsGeneralPage, LaunchAtLoginSwitchWritesAndRemovesTheAutostartEntry) {
    GeneralFixture f;
    // The process id keeps test runs at the same time out of each other's folder.
    const std::filesystem::path folder = std::filesystem::temp_directory_path() / ("tavik-general-" + std::to_string(::getpid()));
    // An entry left by an earlier run would make the switch start as checked.
    std::filesystem::remove_all(folder);
    // Kept in a variable because the test asks it for the path of the entry it writes.
    auto service = std::make_shared<tavik::platform::AutostartLoginItem>(folder.string(), "tavik", "Tavik", "/opt/tavik/bin/tavik");
    SettingsPageContext context = f.generalContext();
    context.loginItem = std::make_shared<LoginItemController>(service);
    std::unique_ptr<SettingsGeneralPage> page(makeGeneralPage(context));

    EXPECT_FALSE(page->launchAtLogin()->isChecked());
    // click() emits clicked as a user's click does; setChecked() would not run the handler.
    page->launchAtLogin()->click();
    EXPECT_TRUE(std::filesystem::exists(service->path()));
    EXPECT_TRUE(page->launchAtLogin()->isChecked());
    page->launchAtLogin()->click();
    EXPECT_FALSE(std::filesystem::exists(service->path()));
    EXPECT_FALSE(page->launchAtLogin()->isChecked());
    std::filesystem::remove_all(folder);
}

TEST(SettingsGeneralPage, AccessButtonsRunChecksAndOpenTheSoundSettings) {
    GeneralFixture f;
    std::unique_ptr<SettingsGeneralPage> page(makeGeneralPage(f.generalContext()));
    // Linux asks no permission: the microphone row offers the sound settings.
    page->microphoneButton()->click();
    EXPECT_EQ(f.openedSettings, (std::vector<std::string>{"Privacy_Microphone"}));

    page->systemButton()->click();
    // The check is still running right after the click, so the button offers to cancel it.
    EXPECT_TRUE(f.model->checkingAudioAccess);
    EXPECT_EQ(page->systemButton()->text().toStdString(), "Cancel");
    // Runs the fixture until the model reports the check as finished.
    f.runUntil([&] { return !f.model->checkingAudioAccess; });
    // Refreshed by hand, so that the label is read from the model's finished state.
    page->refresh();
    EXPECT_EQ(page->systemButton()->text().toStdString(), localizedText("access.recheck", DesktopLocalization::english()));
}

} // namespace
} // namespace TavikDesktop
