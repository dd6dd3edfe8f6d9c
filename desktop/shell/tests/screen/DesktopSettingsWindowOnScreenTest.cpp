// The desktop's settings window beside its companions, in both interface languages: focus rings
// after keyboard use in it and in the application picker, and a new interface language chosen on
// its General page.

#include <gtest/gtest.h>

#include <QAction>
#include <QLabel>
#include <QMenu>
#include <QScrollArea>
#include <QScrollBar>
#include <QStyleOption>
#include <QTest>

#include "DesktopScreenTestSupport.hpp"
#include "common/WidgetText.hpp"
#include "settings/SettingsChoiceButton.hpp"

namespace TavikDesktop {
namespace {

using namespace screen;

class DesktopSettingsWindowOnScreen : public ::testing::TestWithParam<AppLanguage> {};

// What a style reads to draw the focus ring of the focused widget of `window`.
bool focusRingDrawn(QWidget* window) {
    QWidget* focused = window->focusWidget();
    if (!focused) return false;
    QStyleOption option;
    option.initFrom(focused);
    return (option.state & QStyle::State_HasFocus) && (option.state & QStyle::State_KeyboardFocusChange);
}

// Focus rings in the settings window and the application picker show after the keyboard moved the
// focus and go with the next click.
TEST_P(DesktopSettingsWindowOnScreen, FocusRingsShowAfterKeyboardUseAndAClickHidesThem) {
    DesktopScreenFixture s(GetParam());
    SettingsWindow& window = s.openSettings();
    ASSERT_TRUE(s.openPicker());
    ApplicationPickerWindow& picker = *s.host->picker();
    for (QWidget* shown : {static_cast<QWidget*>(&window), static_cast<QWidget*>(&picker)}) {
        SCOPED_TRACE(shown->metaObject()->className());
        shown->activateWindow();
        EXPECT_TRUE(s.waitFor([&] { return QApplication::activeWindow() == shown && s.idle(); })) << "not active";
        EXPECT_FALSE(focusRingDrawn(shown)) << "a ring before any key";
        QWidget* from = shown->focusWidget() ? shown->focusWidget() : shown;
        QTest::keyClick(from, Qt::Key_Tab);
        EXPECT_TRUE(s.waitFor([&] { return focusRingDrawn(shown) && s.idle(); })) << "no ring after Tab";
        // A click where nothing takes the focus: on a line of text.
        QLabel* text = nullptr;
        for (QLabel* label : shown->findChildren<QLabel*>())
            if (!text && label->isVisible() && !label->text().isEmpty() && label->focusPolicy() == Qt::NoFocus) text = label;
        ASSERT_TRUE(text);
        QTest::mouseClick(shown->windowHandle(), Qt::LeftButton, Qt::NoModifier, text->mapTo(shown, text->rect().center()));
        EXPECT_TRUE(s.waitFor([&] { return !focusRingDrawn(shown) && s.idle(); })) << "the ring stays after a click";
    }
}

// Switching the interface language on the General page, as a person does with its picker: the
// window is measured again and fits its relabelled page, as wide as before and without a scroll bar.
TEST_P(DesktopSettingsWindowOnScreen, ANewInterfaceLanguageMeasuresTheWindowAgain) {
    DesktopScreenFixture s(GetParam());
    // As the desktop does: a change of language re-titles the windows.
    s.model->didChange = [&s](DesktopModel::Change) {
        const DesktopLocalization now = s.model->localization();
        const bool changed = now != s.localization;
        s.localization = now;
        s.set->refresh(now, changed);
    };
    SettingsWindow& window = s.openSettings();
    ASSERT_EQ(window.navigation().page(), SettingsPage::general);
    const int width = window.pageWidget()->width();
    auto* picker = window.pageWidget()->findChild<SettingsChoiceButton*>(QStringLiteral("appLanguage"));
    ASSERT_TRUE(picker);
    picker->click();
    ASSERT_TRUE(s.waitFor([&] { return exposed(*picker->popupMenu()) && s.idle(); })) << "the picker's menu did not open";
    const AppLanguage other = GetParam() == AppLanguage::english ? AppLanguage::simplifiedChinese : AppLanguage::english;
    const std::string otherName = localizedText(other == AppLanguage::english ? "settings.language_en"
                                                                              : "settings.language_zh_hans",
                                                s.localization);
    QAction* choice = nullptr;
    for (QAction* action : picker->popupMenu()->actions())
        if (action->text().toStdString() == otherName) choice = action;
    ASSERT_TRUE(choice) << otherName;
    choice->trigger();
    picker->popupMenu()->hide();
    EXPECT_TRUE(s.waitFor([&] { return s.model->preferences().appLanguage == other && s.idle(); }));
    ASSERT_EQ(s.model->preferences().appLanguage, other);
    ASSERT_EQ(window.windowTitle(), localizedQtText("settings.title", s.localization));
    const QScrollBar* bar = window.scrollArea()->verticalScrollBar();
    EXPECT_FALSE(bar->isVisible()) << "scroll range " << bar->maximum();
    EXPECT_FALSE(window.sizer()->contentScrolls());
    EXPECT_EQ(window.pageWidget()->width(), width) << "the page narrowed";
}

INSTANTIATE_TEST_SUITE_P(BothLanguages, DesktopSettingsWindowOnScreen,
                         ::testing::Values(AppLanguage::english, AppLanguage::simplifiedChinese),
                         [](const auto& info) { return languageName(info.param); });

} // namespace
} // namespace TavikDesktop
