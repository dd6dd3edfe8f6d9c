/*
 * Drives the application picker as a user would, through its filter buttons, search field, list
 * and Escape key, and reads the result from the model's preferences. The catalogue knows one
 * running application and one that is only installed, which is enough to tell the two filters
 * apart. A choice travels from the window through the callback given in open() into the model, and
 * background work waits until a test runs the main loop.
 */
#include "settings/ApplicationPickerWindow.hpp"

#include <QKeyEvent>
#include <QPointer>

#include "SettingsPagesTestSupport.hpp"
#include "tray/TraySourceMenu.hpp"

namespace TavikDesktop {
namespace {

using support::PagesFixture;

struct PickerFixture : PagesFixture {
    std::shared_ptr<DesktopApplications> catalogue;
    PickerFixture() {
        make();
        DesktopApplications::Sources sources;
        sources.running = [] {
            return std::vector<DesktopApplications::RunningApplication>{{"/usr/bin/player", std::string("Player"), std::nullopt}};
        };
        // Background work is queued on the manual loop too, so the scan happens on the test's own
        // thread, when runUntilIdle() is called.
        sources.background = main;
        catalogue = DesktopApplications::make(sources);
        // Called for its effect, the result being dropped: it makes the catalogue know this path,
        // which the full list then shows as "editor", the path's last part.
        catalogue->choice("/opt/editor/editor"); // installed, not running
    }
    // A picker on the stored application whose choice becomes the audio source, as the desktop does.
    ApplicationPickerWindow* open() {
        // The tests hold the window in a QPointer, which does not own it but turns null should the
        // window be deleted.
        auto* window = new ApplicationPickerWindow(model, catalogue, model->preferences().configuration.applicationExecutable,
                                                   [this](const ApplicationChoice& choice) { selectApplication(*model, choice.id); },
                                                   main);
        window->show();
        return window;
    }
    // Each row's shown columns, joined by " | ".
    std::vector<std::string> rows(ApplicationPickerWindow* window) {
        // Hidden columns and empty cells are left out, so one application reads "Player" while
        // only running ones are listed and "Player | Running" once all are.
        std::vector<std::string> out;
        QTreeWidget* list = window->list();
        for (int i = 0; i < list->topLevelItemCount(); ++i) {
            QStringList columns;
            for (int column = 0; column < list->columnCount(); ++column)
                if (!list->isColumnHidden(column) && !list->topLevelItem(i)->text(column).isEmpty())
                    columns << list->topLevelItem(i)->text(column);
            out.push_back(columns.join(QStringLiteral(" | ")).toStdString());
        }
        return out;
    }
};

TEST(ApplicationPickerWindow, FiltersRunningOrAllAndSelectMakesTheApplicationTheSource) {
    PickerFixture f;
    QPointer<ApplicationPickerWindow> window = f.open();
    f.main->runUntilIdle(); // the scan of installed applications
    EXPECT_EQ(window->windowTitle().toStdString(), "Choose an Application");
    EXPECT_EQ(f.rows(window), (std::vector<std::string>{"Player"}));
    // Listing a row does not select it, so there is nothing to confirm yet.
    EXPECT_FALSE(window->selectButton()->isEnabled());

    window->allButton()->click();
    // The order ignores case: by character codes "Player" (P is 80) would come before "editor" (e
    // is 101). Running applications are not put first either.
    EXPECT_EQ(f.rows(window), (std::vector<std::string>{"editor | Not running", "Player | Running"}));
    EXPECT_EQ(window->countLabel()->text().toStdString(), "2 applications");
    window->list()->setCurrentItem(window->list()->topLevelItem(0));
    EXPECT_TRUE(window->selectButton()->isEnabled());
    EXPECT_EQ(window->selectionLabel()->text().toStdString(), "Selected: editor");

    // Back to running ones: the selection is dropped and stays dropped.
    window->runningButton()->click();
    window->allButton()->click();
    EXPECT_FALSE(window->selectButton()->isEnabled());

    // The blanks around the search text and its case do not count: "  play " still finds "Player"
    // and drops "editor".
    window->searchField()->setText(QStringLiteral("  play "));
    EXPECT_EQ(f.rows(window), (std::vector<std::string>{"Player | Running"}));
    window->list()->setCurrentItem(window->list()->topLevelItem(0));
    bool closed = false;
    // Set before the click, because selecting closes the window within that click; afterwards only
    // the flag and the model are read.
    window->onClose = [&] { closed = true; };
    window->selectButton()->click();
    EXPECT_TRUE(closed);
    // A chosen application does not get a source kind of its own here: the kind is system, and the
    // executable's path names the application.
    EXPECT_EQ(f.model->preferences().configuration.source, TavikServices::CaptureSourceKind::system);
    EXPECT_EQ(f.model->preferences().configuration.applicationExecutable, "/usr/bin/player");
}

TEST(ApplicationPickerWindow, FollowsTheInterfaceLanguageWhileOpen) {
    PickerFixture f;
    QPointer<ApplicationPickerWindow> window = f.open();
    f.model->setAppLanguage(AppLanguage::simplifiedChinese);
    // The window is already open when the language changes, so refresh() has to rewrite texts that
    // were first set in the earlier language.
    window->refresh();
    const DesktopLocalization chinese = DesktopLocalization::simplifiedChinese();
    EXPECT_EQ(window->windowTitle().toStdString(), localizedText("application.picker_title", chinese));
    EXPECT_EQ(window->selectButton()->text().toStdString(), localizedText("action.select", chinese));
    window->close();
}

TEST(ApplicationPickerWindow, EscapeClosesWithoutAChoice) {
    PickerFixture f;
    QPointer<ApplicationPickerWindow> window = f.open();
    window->list()->setCurrentItem(window->list()->topLevelItem(0));
    bool closed = false;
    window->onClose = [&] { closed = true; };
    QKeyEvent escape(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
    // sendEvent() delivers the key before it returns and does not take ownership, so the event may
    // live on the stack and the flag can be checked at once.
    QApplication::sendEvent(window, &escape);
    EXPECT_TRUE(closed);
    // Still no application at all, where the Select button would have stored the row's path.
    EXPECT_EQ(f.model->preferences().configuration.applicationExecutable, std::nullopt);
}

} // namespace
} // namespace TavikDesktop
