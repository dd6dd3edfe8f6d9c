// The status window of a desktop without a system tray, as a person meets it beside the settings
// window and the application picker, with and without a window manager, in both interface
// languages: what its rows name, and that it covers none of the other windows.
// TAVIK_SETTINGS_SCREENSHOTS=<folder> saves a picture of the screen at the end of each test there.

#include <gtest/gtest.h>

#include "models/ModelsText.hpp"

#include <QCheckBox>
#include <QDir>
#include <QLabel>
#include <QMenu>
#include <QScreen>
#include <QTest>

#include <memory>
#include <set>

#include "DesktopScreenTestSupport.hpp"
#include "models/ModelsText.hpp"
#include "run/StartupStage.hpp"
#include "WindowManager.hpp"
#include "settings/ApplicationPickerWindow.hpp"
#include "settings/SettingsChoiceButton.hpp"
#include "tray/TrayMenuRowWidget.hpp"

namespace TavikDesktop {
namespace {

using namespace screen;

std::string describe(const QRect& r) {
    return std::to_string(r.x()) + "," + std::to_string(r.y()) + " " + std::to_string(r.width()) + "×" +
           std::to_string(r.height());
}

// The window's frame as the screen shows it: with its title bar once a window manager framed it.
QRect frameOf(const QWidget& window) { return window.frameGeometry(); }

// A window manager frames a window some time after it is shown.
void waitFramed(DesktopScreenFixture& s, const QWidget& window, bool managed) {
    if (managed) {
        EXPECT_TRUE(s.waitFor([&] { return framed(window) && s.idle(); })) << "not framed";
    }
}

// The text drawn for an item's value in its row, and whether it is drawn whole.
struct DrawnValue {
    std::string text;
    bool whole = false;
};

DrawnValue drawnValue(const TrayMenuItem& item, const QWidget& widget) {
    const TrayFont font = trayFont(widget.font());
    for (const auto& text : item.row->draw(widget.width(), 1).texts)
        if (text.rightAligned && text.text == item.row->value()) return {text.text, text.rect.width + 0.5 >= font.width(text.text)};
    return {};
}

std::vector<std::string> checkedTitles(const TrayMenu& menu) {
    std::vector<std::string> titles;
    for (const auto& item : menu.items)
        if (item->checked) titles.push_back(item->title);
    return titles;
}

void saveScreen(const std::string& name) {
    const QString folder = qEnvironmentVariable("TAVIK_SETTINGS_SCREENSHOTS");
    if (folder.isEmpty()) return;
    QDir().mkpath(folder);
    QGuiApplication::primaryScreen()->grabWindow(0).save(folder + QStringLiteral("/%1.png").arg(QString::fromStdString(name)));
}

class StatusWindowOnScreen : public ::testing::TestWithParam<AppLanguage> {};

TEST_P(StatusWindowOnScreen, AFileSessionsSourceRowsNameTheFile) {
    DesktopScreenFixture s(GetParam(), {.arguments = {"--test-file", "/tmp/recordings/libri.wav"}});
    TrayStatusWindow& window = s.statusWindow();
    ASSERT_TRUE(window.isVisible());
    const auto controller = s.statusMenu().view().controller();
    const auto source = controller->item(TrayMenuEntry::source);
    ASSERT_TRUE(source);
    QWidget* row = window.row(*source);
    ASSERT_TRUE(row && row->isVisible());
    EXPECT_TRUE(window.rect().contains(QRect(row->mapTo(&window, QPoint(0, 0)), row->size())));
    const DrawnValue drawn = drawnValue(*source, *row);
    EXPECT_EQ(drawn.text, "libri.wav");
    EXPECT_TRUE(drawn.whole) << "the file's name is cut";
    EXPECT_EQ(checkedTitles(*source->submenu), std::vector<std::string>{"libri.wav"});

    SettingsWindow& settings = s.openSettings();
    auto* picker = settings.pageWidget()->findChild<SettingsChoiceButton*>(QStringLiteral("source"));
    ASSERT_TRUE(picker && picker->isVisible());
    EXPECT_EQ(picker->text().toStdString(), "libri.wav");
    saveScreen("file-session-" + languageName(GetParam()));
}

// German stored as the one language, an older language still remembered for that mode: the
// submenu a click on the row opens ticks German.
TEST_P(StatusWindowOnScreen, TheOneLanguageRowTicksTheStoredLanguage) {
    DesktopScreenFixture s(GetParam(), {.preferences = [](AppPreferences& p) {
                               p.configuration.candidates.clear();
                               p.configuration.locale = "en-US";
                               p.updateRemembered();
                               p.configuration.locale = "de-DE";
                           }});
    QMenu* submenu = s.openSubmenu(TrayMenuEntry::recognitionFixed);
    ASSERT_TRUE(submenu);
    std::vector<std::string> ticked;
    for (QAction* action : submenu->actions())
        if (action->isChecked()) ticked.push_back(action->text().toStdString());
    const std::string german = languageDisplayName("de-DE", false, s.localization);
    ASSERT_EQ(ticked.size(), 1u);
    EXPECT_EQ(ticked.front().substr(0, german.size()), german) << ticked.front();
    submenu->hide();
    drain(*s.f.main);
}

// One language in force, English remembered as detection's only language, English and Mandarin
// recognised here: ticking German, which is not, in
// the open Automatic submenu shows why detection cannot start, wrapped within the menu, which
// neither widens nor leaves the screen.
TEST_P(StatusWindowOnScreen, TheAutomaticNoteWrapsInsideTheOpenMenu) {
    DesktopScreenFixture s(GetParam(), {.preferences = [](AppPreferences& p) {
                               p.configuration.candidates = {"en-US"};
                               p.updateRemembered();
                               p.configuration.candidates.clear();
                           }});
    TrayStatusWindow& window = s.statusWindow();
    QMenu* submenu = s.openSubmenu(TrayMenuEntry::recognitionAutomatic);
    ASSERT_TRUE(submenu);
    const int width = submenu->width();
    const std::string german = languageDisplayName("de-DE", false, s.localization);
    QCheckBox* box = nullptr;
    for (QCheckBox* candidate : submenu->findChildren<QCheckBox*>())
        if (candidate->isVisible() && candidate->text().toStdString().substr(0, german.size()) == german) box = candidate;
    ASSERT_TRUE(box);
    const QString note = QString::fromStdString(localizedText(
        "recognition.automatic_needs_two",
        {languageListDisplayName({"en-US", "zh-CN"}, s.localization)}, s.localization));
    QLabel* shown = nullptr;
    QTest::mouseClick(box, Qt::LeftButton, Qt::NoModifier, QPoint(box->height() / 2, box->height() / 2)); // on the box
    EXPECT_TRUE(s.waitFor([&] {
        shown = nullptr;
        for (QLabel* label : submenu->findChildren<QLabel*>())
            if (label->isVisible() && label->text() == note) shown = label;
        return shown && s.idle();
    }));
    ASSERT_TRUE(submenu->isVisible());
    const QRect area = window.screen()->availableGeometry();
    EXPECT_TRUE(area.contains(submenu->geometry())) << describe(submenu->geometry());
    EXPECT_EQ(submenu->width(), width) << "the note widened the menu";
    ASSERT_TRUE(shown) << "no note " << note.toStdString();
    const QRect inMenu(shown->mapTo(submenu, QPoint(0, 0)), shown->size());
    EXPECT_TRUE(submenu->rect().contains(inMenu)) << describe(inMenu) << " in a menu of " << describe(submenu->rect());
    EXPECT_GE(shown->height(), shown->heightForWidth(shown->width())) << "the note is cut";
    saveScreen("automatic-note-" + languageName(GetParam()));
    submenu->hide();
    drain(*s.f.main);
}

// The chosen application under one name in the status window and the settings, and its state
// followed there while it ends and starts again (the sound server names it "paplay", its program is
// pacat).
TEST_P(StatusWindowOnScreen, TheChosenApplicationKeepsItsNameAndItsStateIsFollowed) {
    const DesktopApplications::RunningApplication player{"/usr/bin/pacat", std::string("paplay"), std::nullopt};
    DesktopScreenFixture s(GetParam(), {.preferences = [](AppPreferences& p) { p.configuration.applicationExecutable = "/usr/bin/pacat"; },
                                        .programs = {player}});
    TrayStatusWindow& window = s.statusWindow();
    SettingsWindow& settings = s.openSettings();
    const auto controller = s.statusMenu().view().controller();
    auto shown = [&] {
        const auto item = controller->item(TrayMenuEntry::application);
        EXPECT_TRUE(item && window.row(*item));
        auto* picker = settings.pageWidget()->findChild<SettingsChoiceButton*>(QStringLiteral("application"));
        EXPECT_TRUE(picker && picker->isVisible());
        return std::pair{item && window.row(*item) ? drawnValue(*item, *window.row(*item)).text : std::string(),
                         picker ? picker->text().toStdString() : std::string()};
    };
    EXPECT_EQ(shown(), std::pair(std::string("paplay"), std::string("paplay")));

    s.setRunning({});
    EXPECT_EQ(shown(), std::pair(localizedText("application.not_running_name", {"paplay"}, s.localization),
                                 localizedText("source.unavailable_named", {"paplay"}, s.localization)));

    s.setRunning({player});
    EXPECT_EQ(shown(), std::pair(std::string("paplay"), std::string("paplay")));
}

// Programs that start and end while the picker is open on "Running" come and go in its list, and in
// the status window's application submenu.
TEST_P(StatusWindowOnScreen, ThePickerAndTheApplicationSubmenuFollowProgramsThatStartAndEnd) {
    const DesktopApplications::RunningApplication player{"/usr/bin/pacat", std::string("paplay"), std::nullopt};
    const DesktopApplications::RunningApplication editor{"/usr/bin/editor", std::string("Editor"), std::nullopt};
    DesktopScreenFixture s(GetParam(), {.preferences = [](AppPreferences& p) { p.configuration.applicationExecutable = "/usr/bin/pacat"; },
                                        .programs = {player}});
    const auto controller = s.statusMenu().view().controller();
    ApplicationPickerWindow* picker = s.openPicker();
    ASSERT_TRUE(picker);
    QTest::mouseClick(picker->runningButton(), Qt::LeftButton);
    auto listed = [&] {
        std::set<std::string> names;
        for (int i = 0; i < picker->list()->topLevelItemCount(); ++i) names.insert(picker->list()->topLevelItem(i)->text(0).toStdString());
        return names;
    };
    auto inSubmenu = [&] {
        std::set<std::string> names;
        for (const auto& item : controller->item(TrayMenuEntry::application)->submenu->items)
            if (item->application) names.insert(item->title);
        return names;
    };
    const std::set<std::string> alone{"paplay"}, both{"Editor", "paplay"};
    EXPECT_TRUE(s.waitFor([&] { return listed() == alone && s.idle(); })) << "the running programs are not listed";

    s.setRunning({player, editor});
    EXPECT_TRUE(s.waitFor([&] { return listed() == both && inSubmenu() == both && s.idle(); })) << "a new program is not listed";
    EXPECT_EQ(listed(), both);
    EXPECT_EQ(inSubmenu(), both);

    s.setRunning({player});
    EXPECT_TRUE(s.waitFor([&] { return listed() == alone && inSubmenu() == alone && s.idle(); })) << "an ended program is listed";
    EXPECT_EQ(listed(), alone);
    EXPECT_EQ(inSubmenu(), alone);
}

// An installation that ended ends the prompt: the status window and the notice say how it ended
// (not approved, not found, failed, no answer, unknown, installed but not usable), never that
// permission is awaited, and the issue's sentence is the one the models page shows too.
TEST_P(StatusWindowOnScreen, EachWayAnInstallationEndedIsTitledAsWhatHappened) {
    using Arguments = TavikServices::ServiceError::Arguments;
    struct Case {
        const char* reason;
        Arguments arguments;
        const char* title;
    };
    const Arguments pair{{"package", "apertium-eng-cat"}, {"source", "en-US"}, {"target", "ca"}};
    const Case cases[] = {
        {"translation_download_required", {}, "startup.installation_declined"},
        {"translation_package_not_found", pair, "startup.package_not_found"},
        {"translation_install_failed", {{"package", "apertium-eng-cat"}, {"reason", "package-failed-to-configure"}},
         "startup.installation_failed"},
        {"translation_install_stopped", {{"package", "apertium-eng-cat"}}, "startup.package_service_stopped"},
        {"translation_install_unknown", {{"package", "apertium-eng-cat"}}, "startup.installation_unknown"},
        {"translation_pair_unusable", pair, "startup.package_unusable"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reason);
        DesktopScreenFixture s(GetParam());
        s.f.resourceStages = {StartupStage::permission};
        s.f.resourceError = std::make_exception_ptr(StartupResourceFailure(
            std::make_exception_ptr(TavikServices::ServiceError(c.reason, "what the package service said", std::nullopt, c.arguments)),
            true));
        TrayStatusWindow& window = s.statusWindow();
        s.model->start(false);
        ASSERT_TRUE(s.f.reach(DesktopState::paused));
        EXPECT_TRUE(s.waitUntilIdle());
        ASSERT_TRUE(s.model->notice());
        const auto controller = s.statusMenu().view().controller();
        const auto status = controller->item(TrayMenuEntry::status);
        ASSERT_TRUE(status && window.row(*status));
        EXPECT_EQ(status->title, localizedText(c.title, s.localization));
        EXPECT_NE(status->title, localizedText("startup.permission", s.localization));
        const std::string sentence = DesktopIssue{c.reason, c.arguments}.message(s.localization);
        EXPECT_EQ(operationFailureLine(DesktopIssue{c.reason, c.arguments}, s.localization), sentence) << "as the models page says it";
        const auto issue = controller->item(TrayMenuEntry::issue);
        ASSERT_TRUE(issue && window.row(*issue));
        EXPECT_EQ(sentence.rfind(issue->title, 0), 0u) << issue->title << " does not begin " << sentence;
        ASSERT_FALSE(s.console.empty());
        EXPECT_EQ(s.console.back().rfind(localizedText(c.title, DesktopLocalization::english()) + ": ", 0), 0u)
            << s.console.back();
    }
}

INSTANTIATE_TEST_SUITE_P(BothLanguages, StatusWindowOnScreen,
                         ::testing::Values(AppLanguage::english, AppLanguage::simplifiedChinese),
                         [](const auto& info) { return languageName(info.param); });

// The status window opens first, as the desktop starts; then the settings window, a failed start
// that puts its sentence in both, and the application picker. No window covers another.
void windowsKeepClearOfEachOther(AppLanguage language, bool managed) {
    DesktopScreenFixture s(language, {.preferences = [](AppPreferences& p) { p.configuration.source = TavikServices::CaptureSourceKind::both; }});
    TrayStatusWindow& status = s.statusWindow();
    waitFramed(s, status, managed);
    SettingsWindow& settings = s.openSettings();
    waitFramed(s, settings, managed);
    s.model->start(false); // refused: one source at a time
    ASSERT_TRUE(s.waitFor([&] { return s.model->notice() && s.idle(); })) << "the start was not refused";
    ASSERT_NE(s.statusMenu().view().controller()->item(TrayMenuEntry::issue), nullptr);
    const QRect area = status.screen()->availableGeometry();
    EXPECT_FALSE(frameOf(status).intersects(frameOf(settings)))
        << "status window " << describe(frameOf(status)) << ", settings window " << describe(frameOf(settings));
    EXPECT_TRUE(area.contains(frameOf(status))) << describe(frameOf(status));
    EXPECT_TRUE(area.contains(frameOf(settings))) << describe(frameOf(settings));

    ASSERT_TRUE(s.openPicker());
    ApplicationPickerWindow& picker = *s.host->picker();
    waitFramed(s, picker, managed);
    // Beside the settings window, or over the whole of it: none of its content shows at the picker's
    // edges, which no frame sets apart without a window manager.
    EXPECT_TRUE(!frameOf(picker).intersects(frameOf(settings)) || frameOf(picker).contains(frameOf(settings)))
        << "picker " << describe(frameOf(picker)) << " over part of the settings window " << describe(frameOf(settings));
    EXPECT_FALSE(frameOf(status).intersects(frameOf(picker)))
        << "status window " << describe(frameOf(status)) << ", picker " << describe(frameOf(picker));
    saveScreen(std::string(managed ? "window-manager-" : "no-window-manager-") + languageName(language));
}

class WindowsWithoutAWindowManager : public ::testing::TestWithParam<AppLanguage> {};

TEST_P(WindowsWithoutAWindowManager, KeepClearOfEachOther) { windowsKeepClearOfEachOther(GetParam(), false); }

INSTANTIATE_TEST_SUITE_P(BothLanguages, WindowsWithoutAWindowManager,
                         ::testing::Values(AppLanguage::english, AppLanguage::simplifiedChinese),
                         [](const auto& info) { return languageName(info.param); });

class WindowsUnderAWindowManager : public testing::UnderAWindowManager<AppLanguage> {};

TEST_P(WindowsUnderAWindowManager, KeepClearOfEachOther) { windowsKeepClearOfEachOther(GetParam(), true); }

INSTANTIATE_TEST_SUITE_P(BothLanguages, WindowsUnderAWindowManager,
                         ::testing::Values(AppLanguage::english, AppLanguage::simplifiedChinese),
                         [](const auto& info) { return languageName(info.param); });

} // namespace
} // namespace TavikDesktop
