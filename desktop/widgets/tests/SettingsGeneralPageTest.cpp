/*
 * Runs the general settings page over a desktop model and follows each control's change from the
 * widget into the view and the model's preferences. `PagesFixture::open()` makes the model if
 * needed, connects its changes to the view and returns the bridge the page is built on. Whatever
 * the page reads at opening, such as the login item or the language, therefore has to be set
 * before that call. The tests then pick values through the pop-ups and check which rows are hidden
 * and what was stored.
 */
#include "settings/SettingsGeneralPage.hpp"

#include <filesystem>

#include <QToolButton>

#include "SettingsPagesTestSupport.hpp"
#include "test_support/TemporaryFolder.hpp"

namespace TavikDesktop {
namespace {

using support::chooseValue;
using support::PagesFixture;
using support::shown;
using support::values;

// Walks through the three sources in one page, since leaving one source has to undo what it set:
// the application is chosen with "app" and must be empty again after "mic".
TEST(SettingsGeneralPage, SourceChoiceShowsItsRowsAndEditsTheWorkingCopy) {
    PagesFixture f;
    std::unique_ptr<SettingsGeneralPage> page(makeGeneralPage(f.open()));

    // These are the stored values and not the labels, in menu order.
    EXPECT_EQ(values(page->sourcePicker()), (std::vector<std::string>{"system", "mic", "app"}));
    // The picker keeps its whole width inside the page.
    page->resize(560, 900);
    page->show();
    QApplication::processEvents();
    EXPECT_EQ(page->sourcePicker()->width(), 220);
    // Maps the picker's right edge into the page's coordinates; a larger x than the page's width
    // would mean that it is cut off.
    EXPECT_LE(page->sourcePicker()->mapTo(page.get(), QPoint(page->sourcePicker()->width(), 0)).x(), page->width());
    EXPECT_TRUE(page->applicationRow()->isHidden());
    EXPECT_TRUE(page->deviceRow()->isHidden());

    chooseValue(page->sourcePicker(), "app");
    // The fixture lists Radio before Player, so getting Player shows that the list is sorted by
    // name before its first entry is taken.
    EXPECT_EQ(f.view->settings().configuration.applicationExecutable, "/usr/bin/player"); // the first by name
    EXPECT_EQ(f.model->preferences().configuration.applicationExecutable, "/usr/bin/player");
    EXPECT_FALSE(page->applicationRow()->isHidden());
    EXPECT_EQ(shown(page->applicationPicker()), "Player");
    // The extra item opens the application picker and keeps the selection.
    chooseValue(page->applicationPicker(), std::nullopt);
    // Runs the loop so that a request posted to it has been carried out before the count is read.
    f.main->runUntilIdle();
    EXPECT_EQ(f.chosenApplications, 1);
    EXPECT_EQ(f.view->settings().configuration.applicationExecutable, "/usr/bin/player");

    chooseValue(page->sourcePicker(), "mic");
    EXPECT_EQ(f.view->settings().configuration.applicationExecutable, std::nullopt);
    EXPECT_TRUE(page->applicationRow()->isHidden());
    EXPECT_FALSE(page->deviceRow()->isHidden());
    // Added after the page was built, so the page can know the headset only by asking for the
    // devices again. The empty value heads the list.
    f.inputs.push_back({5, "Headset", "headset-5"});
    chooseValue(page->devicePicker(), "headset-5"); // listed afresh as the menu opens
    EXPECT_EQ(f.model->preferences().microphoneUID, "headset-5");
    EXPECT_EQ(values(page->devicePicker()), (std::vector<std::string>{"", "usb-4", "headset-5"}));
}

TEST(SettingsGeneralPage, InterfaceLanguageIsStoredAtOnceAndRelabelsThePage) {
    PagesFixture f;
    std::unique_ptr<SettingsGeneralPage> page(makeGeneralPage(f.open()));
    chooseValue(page->languagePicker(), "zh-Hans");
    // Read straight after the choice, with no save step between: the language does not wait in a
    // draft.
    EXPECT_EQ(f.model->preferences().appLanguage, AppLanguage::simplifiedChinese);
    // Built anew in the new language.
    EXPECT_EQ(shown(page->languagePicker()), localizedText("settings.language_zh_hans", DesktopLocalization::simplifiedChinese()));
    EXPECT_EQ(shown(page->sourcePicker()), localizedText("source.system_audio", DesktopLocalization::simplifiedChinese()));
}

TEST(SettingsGeneralPage, LaunchAtLoginSwitchWritesAndRemovesTheAutostartEntry) {
    PagesFixture f;
    const tavik::test_support::TemporaryFolder home("tavik-general");
    // The folder is only named here and not created, so switching the entry on has to make it.
    const std::filesystem::path folder = home / "autostart";
    auto service = std::make_shared<tavik::platform::AutostartLoginItem>(folder.string(), "tavik", "Tavik", "/opt/tavik/bin/tavik");
    f.loginItem = std::make_shared<LoginItemController>(service);
    std::unique_ptr<SettingsGeneralPage> page(makeGeneralPage(f.open()));

    EXPECT_FALSE(page->launchAtLogin()->isChecked());
    page->launchAtLogin()->click();
    EXPECT_TRUE(std::filesystem::exists(service->path()));
    EXPECT_TRUE(page->launchAtLogin()->isChecked());
    page->launchAtLogin()->click();
    EXPECT_FALSE(std::filesystem::exists(service->path()));
    EXPECT_FALSE(page->launchAtLogin()->isChecked());
}

TEST(SettingsGeneralPage, AccessButtonsRunChecksAndOpenTheSoundSettings) {
    PagesFixture f;
    std::vector<std::string> opened;
    GeneralPageOptions options;
    // Records what was asked for and returns an issue, so the button takes the path on which the
    // settings could not be opened.
    options.openAudioSettings = [&](const std::string& anchor) {
        opened.push_back(anchor);
        return std::optional<DesktopIssue>(DesktopIssue{"open_privacy_settings"});
    };
    std::unique_ptr<SettingsGeneralPage> page(makeGeneralPage(f.open(), options));
    // Linux asks no permission: the microphone row offers the sound settings; not finding them is shown.
    page->microphoneButton()->click();
    EXPECT_EQ(opened, (std::vector<std::string>{"Privacy_Microphone"}));
    EXPECT_NE(page->findChild<QLabel*>(), nullptr);

    page->systemButton()->click();
    EXPECT_TRUE(f.model->checkingAudioAccess);
    EXPECT_EQ(page->systemButton()->text().toStdString(), "Cancel");
    EXPECT_TRUE(page->systemProgress()->isHidden()); // not before the check has lasted a while
    // Runs until the model reports the end of the check. The refresh that follows brings the
    // button's text up to date before it is read.
    f.runUntil([&] { return !f.model->checkingAudioAccess; });
    page->refresh();
    EXPECT_EQ(page->systemButton()->text().toStdString(), localizedText("access.recheck", DesktopLocalization::english()));

    // The group's help opens with the way to this program's files, and closes again.
    auto* help = page->findChild<QToolButton*>(QStringLiteral("audioAccessHelp"));
    ASSERT_NE(help, nullptr);
    help->click();
    auto* popover = help->findChild<QFrame*>();
    ASSERT_NE(popover, nullptr);
    EXPECT_TRUE(popover->isVisible());
    // The button is recognised by its localized text, and one match among the popover's buttons is
    // enough.
    bool reveal = false;
    for (auto* button : popover->findChildren<QPushButton*>())
        reveal = reveal || button->text().toStdString() == localizedText("access.reveal_app", DesktopLocalization::english());
    EXPECT_TRUE(reveal);
    help->click();
    EXPECT_FALSE(popover->isVisible());
}

// "Show Tavik" says why it could not, and the help's wrapped lines keep the height they need, in the
// language whose lines wrap most.
TEST(SettingsGeneralPage, ShowTavikGivesItsReasonAndTheHelpShowsEveryLineWhole) {
    PagesFixture f;
    // The model is made early so that its language is already Chinese when the page is built;
    // `open()` keeps a model that exists.
    f.make();
    f.model->setAppLanguage(AppLanguage::simplifiedChinese);
    GeneralPageOptions options;
    options.revealProgram = [] {
        return std::optional<DesktopIssue>(DesktopIssue{"reveal_app", {{"path", "/usr/share/applications/tavik.desktop"}}});
    };
    std::unique_ptr<SettingsGeneralPage> page(makeGeneralPage(f.open(), options));
    page->show();
    auto* help = page->findChild<QToolButton*>(QStringLiteral("audioAccessHelp"));
    ASSERT_NE(help, nullptr);
    help->click();
    auto* popover = help->findChild<QFrame*>();
    ASSERT_NE(popover, nullptr);
    // Lets the layout settle. The same is done after the click, because the reason's label appears
    // then and changes the heights that are measured below.
    QApplication::processEvents();
    popover->findChild<QPushButton*>(QStringLiteral("revealApp"))->click();
    QApplication::processEvents();
    // Builds the expected text from an equal issue, so the test follows the translation and the
    // path put into it.
    const std::string reason = DesktopIssue{"reveal_app", {{"path", "/usr/share/applications/tavik.desktop"}}}.message(
        DesktopLocalization::simplifiedChinese());
    bool shown = false;
    for (auto* line : popover->findChildren<QLabel*>()) shown = shown || (line->isVisible() && line->text().toStdString() == reason);
    EXPECT_TRUE(shown) << reason;
    for (auto* line : popover->findChildren<QLabel*>()) {
        if (!line->isVisible() || !line->wordWrap()) continue;
        // `heightForWidth` gives the height the wrapped text needs at the label's present width; a
        // smaller label would cut off its last lines.
        EXPECT_GE(line->height(), line->heightForWidth(line->width())) << line->text().toStdString();
    }
    help->click();
}

} // namespace
} // namespace TavikDesktop
