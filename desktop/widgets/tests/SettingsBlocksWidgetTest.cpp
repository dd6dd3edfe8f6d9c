/*
 * Exercises two building blocks of the settings pages: the choice button with its pop-up menu, and
 * the labelled row with its help note. The choice button reads and writes the selection through
 * the picker's two functions, so the tests watch a plain string change. The help button's
 * `showing()` must agree with its popover however that was closed.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QLineEdit>
#include <QMenu>
#include <QTest>

#include "settings/SettingsBlockWidgets.hpp"
#include "settings/SettingsChoiceButton.hpp"
#include "test_support/QtApplication.hpp"
#include "clock/MainThread.h"

namespace TavikDesktop {
namespace {

// Returns `count` numbered choices plus one accented choice at the end, so the menu holds `count +
// 1` choices.
std::vector<SettingsChoice> numberedChoices(int count) {
    std::vector<SettingsChoice> choices;
    for (int i = 0; i < count; ++i) choices.push_back({"Choice " + std::to_string(i), std::to_string(i)});
    choices.push_back({"Élan", "elan"});
    return choices;
}

TEST(SettingsChoiceButton, LongMenusSearchAndAChoiceWritesTheSelection) {
    tavik::test_support::ensureQtApplication();
    auto main = std::make_shared<tavik::platform::ManualMainLoop>();
    for (int count : {19, 20}) { // with "Élan": 20 and 21 choices
        SCOPED_TRACE(count);
        std::string selection = "3";
        SettingsChoicePicker picker{"Language", [&] { return selection; },
                                    [&](const std::string& value) { selection = value; }, numberedChoices(count)};
        SettingsChoiceButton button(main, picker);
        EXPECT_EQ(button.text(), QStringLiteral("Choice 3"));
        button.click();
        // The search field appears above 20 choices: a count of 19 gives 20 and no field, a count
        // of 20 gives 21 and a field.
        const bool searches = count + 1 > 20;
        ASSERT_EQ(button.searchField() != nullptr, searches);
        QList<QAction*> actions = button.popupMenu()->actions();
        if (searches) {
            button.searchField()->setText(QStringLiteral("elan")); // accents do not count
            int visible = 0;
            for (QAction* action : actions) visible += action->isVisible() ? 1 : 0;
            EXPECT_EQ(visible, 2); // the field and "Élan"
            button.searchField()->clear();
            visible = 0;
            for (QAction* action : actions) visible += action->isVisible() ? 1 : 0;
            // With a count of 20 this is 22: the field, twenty numbered choices and "Élan".
            EXPECT_EQ(visible, count + 2);
        }
        // The accented choice was added last, so its action is the last one with or without a
        // search field.
        actions.back()->trigger();
        button.popupMenu()->hide();
        EXPECT_EQ(selection, "elan");
        EXPECT_EQ(button.text(), QString::fromUtf8("Élan"));
    }
}

TEST(SettingsBlocks, HelpButtonOpensAndClosesItsNoteAndRowsKeepTheirHeight) {
    tavik::test_support::ensureQtApplication();
    QWidget page;
    auto* control = new QWidget;
    control->setFixedHeight(10);
    QWidget* row = settingRow(QStringLiteral("Mouse passthrough"), control, QStringLiteral("Clicks go through."));
    row->setParent(&page);
    page.show();
    row->adjustSize();
    // The control is only 10 high, so the row itself has to supply the minimum of 28.
    EXPECT_GE(row->height(), 28);

    auto* help = row->findChild<SettingsHelpButton*>();
    ASSERT_NE(help, nullptr);
    EXPECT_EQ(help->accessibleName(), QStringLiteral("Mouse passthrough"));
    help->click();
    EXPECT_TRUE(help->showing());
    ASSERT_NE(help->popover(), nullptr);
    EXPECT_TRUE(help->popover()->isVisible());
    EXPECT_EQ(help->popover()->width(), 300);
    help->click();
    EXPECT_FALSE(help->showing());
    EXPECT_FALSE(help->popover()->isVisible());

    help->click();
    // Closing the popover directly bypasses the button, which still has to notice; otherwise its
    // next click would try to close a note that is already gone.
    help->popover()->close(); // dismissed from outside
    EXPECT_FALSE(help->showing());

    EXPECT_EQ(settingRow(QStringLiteral("No note"), new QWidget)->findChild<SettingsHelpButton*>(), nullptr);
}

} // namespace
} // namespace TavikDesktop
