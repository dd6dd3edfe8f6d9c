// The settings window as a person meets it: on an X server of its own with a 1280 × 720 screen,
// every page in both interface languages. Each row of a page shows its control inside the row and
// the window, a click where the control is drawn reaches it and opens its menu or changes its
// value, the window with a title bar fits the screen's work area, and a page that fits shows no
// scroll bar. TAVIK_SETTINGS_SCREENSHOTS=<folder> saves a picture of every page there.

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QAbstractSlider>
#include <QApplication>
#include <QComboBox>
#include <QPushButton>
#include <QDir>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>
#include <QToolBar>
#include <QWindow>

#include "ScreenTestSupport.hpp"
#include "settings/CandidateLanguageButton.hpp"
#include "settings/SettingsBlockWidgets.hpp"
#include "settings/SettingsChoiceButton.hpp"
#include "settings/SettingsPages.hpp"
#include "settings/SettingsWindow.hpp"
#include "shortcuts/ShortcutRecorderWidget.hpp"

namespace TavikDesktop {
namespace {

using namespace screen;

// The widgets a person clicks.
bool isControl(const QWidget* widget) {
    return qobject_cast<const QAbstractButton*>(widget) || qobject_cast<const QComboBox*>(widget) ||
           qobject_cast<const QAbstractSlider*>(widget);
}

std::vector<QWidget*> visibleControls(QWidget* root) {
    std::vector<QWidget*> controls;
    for (QWidget* child : root->findChildren<QWidget*>())
        if (isControl(child) && child->isVisibleTo(root->window()) && !child->isHidden()) controls.push_back(child);
    return controls;
}

// The rows of every group on the page: the widgets its card lays out.
std::vector<QWidget*> rows(QWidget* page) {
    std::vector<QWidget*> found;
    for (SettingsGroup* group : page->findChildren<SettingsGroup*>()) {
        if (!group->isVisibleTo(page->window())) continue;
        QLayout* layout = group->card()->layout();
        for (int index = 0; index < layout->count(); ++index)
            if (QWidget* row = layout->itemAt(index)->widget(); row && !row->isHidden()) found.push_back(row);
    }
    return found;
}

std::string describe(const QWidget* widget) {
    std::string text = widget->metaObject()->className();
    if (!widget->objectName().isEmpty()) text += " '" + widget->objectName().toStdString() + "'";
    if (const auto* button = qobject_cast<const QAbstractButton*>(widget); button && !button->text().isEmpty())
        text += " \"" + button->text().toStdString() + "\"";
    if (!widget->accessibleName().isEmpty()) text += " (" + widget->accessibleName().toStdString() + ")";
    return text;
}

// What a click where the control is drawn did to it.
struct ClickAnswer {
    bool reached = false;      // the control took the press (its signal fired or its popup opened)
    bool popupOpened = false;  // a menu or popover opened
    bool valueChanged = false; // its check state or value changed
};

ClickAnswer clickWhereDrawn(ScreenFixture& s, QWidget* control) {
    ClickAnswer answer;
    auto* button = qobject_cast<QAbstractButton*>(control);
    auto* slider = qobject_cast<QAbstractSlider*>(control);
    QPoint point = control->rect().center();
    // A slider's click steps towards the side away from its handle.
    if (slider)
        point.setX(slider->value() > (slider->minimum() + slider->maximum()) / 2 ? control->width() / 10
                                                                                 : control->width() * 9 / 10);
    const bool checked = button && button->isChecked();
    const int value = slider ? slider->value() : 0;
    QSignalSpy pressed(button ? static_cast<QObject*>(button) : control,
                       button ? SIGNAL(pressed()) : slider ? SIGNAL(actionTriggered(int)) : SIGNAL(destroyed()));
    // Menus that run their own loop are seen and closed from inside it.
    QTimer closer;
    closer.setInterval(0);
    QObject::connect(&closer, &QTimer::timeout, [&] {
        if (QWidget* popup = QApplication::activePopupWidget()) {
            answer.popupOpened = true;
            popup->close();
        }
    });
    closer.start();
    QTest::mouseClick(s.window->windowHandle(), Qt::LeftButton, Qt::NoModifier, control->mapTo(s.window.get(), point));
    s.settle();
    if (QWidget* popup = QApplication::activePopupWidget()) {
        answer.popupOpened = true;
        popup->close();
        s.settle();
    }
    closer.stop();
    answer.reached = !pressed.isEmpty() || answer.popupOpened;
    answer.valueChanged = (button && button->isChecked() != checked) || (slider && slider->value() != value);
    return answer;
}

// Settings that show different rows: the first-run defaults, and the microphone with the cloud
// recogniser on one fixed language and no translation.
struct Variant {
    const char* name;
    std::function<void(SessionConfiguration&)> configure;
};
const Variant variants[] = {
    {"Defaults", [](SessionConfiguration&) {}},
    {"MicrophoneCloudFixedLanguage",
     [](SessionConfiguration& c) {
         c.source = "mic";
         c.backend = "soniox";
         c.candidates.clear();
         c.translation = "none";
     }},
};

class SettingsPagesOnScreen : public ::testing::TestWithParam<std::tuple<AppLanguage, int>> {};

TEST_P(SettingsPagesOnScreen, EveryRowShowsAControlThatAnswersAClickAndTheWindowFitsTheScreen) {
    ScreenFixture s(std::get<0>(GetParam()), variants[std::get<1>(GetParam())].configure);
    ASSERT_NE(s.window->screen(), nullptr);
    const QRect workArea = s.window->screen()->availableGeometry();
    ASSERT_EQ(workArea.size(), QSize(screenWidth, screenHeight));
    const std::string language = s.window->view().localization().identifier;
    const QString screenshots = qEnvironmentVariable("TAVIK_SETTINGS_SCREENSHOTS");

    for (SettingsPage page : settingsToolbarPages()) {
        const std::string pageName(settingsPageRaw(page));
        SCOPED_TRACE(language + " " + pageName);
        s.select(page);
        ASSERT_FALSE(s.window->contentHidden());
        QWidget* content = s.window->pageWidget();
        QScrollArea* scroll = s.window->scrollArea();

        // The window and a title bar above it lie inside the work area.
        const QRect frame = s.window->frameGeometry();
        const int decoration = frame.top() < s.window->geometry().top() ? 0 : titleBar;
        EXPECT_TRUE(workArea.contains(frame.adjusted(0, -decoration, 0, 0)))
            << "window " << frame.x() << "," << frame.y() << " " << frame.width() << "×" << frame.height()
            << " with a title bar of " << decoration;

        // A scroll bar only where the page is taller than the window can show.
        const QScrollBar* bar = scroll->verticalScrollBar();
        EXPECT_EQ(bar->isVisible(), s.window->sizer()->contentScrolls()) << "scroll range " << bar->maximum();
        EXPECT_FALSE(scroll->horizontalScrollBar()->isVisible());
        EXPECT_LE(content->width(), scroll->viewport()->width()) << "the page is wider than the window";

        if (!screenshots.isEmpty()) {
            QDir().mkpath(screenshots);
            s.window->grab().save(screenshots + QStringLiteral("/settings-%1-%2-%3.png")
                                                    .arg(QString::fromStdString(language), QString::fromStdString(pageName),
                                                         QString::fromLatin1(variants[std::get<1>(GetParam())].name)));
        }

        // Every row but a line of text has a control, inside the row and inside the part of the
        // window that shows it.
        for (QWidget* row : rows(content)) {
            if (!qobject_cast<QLabel*>(row)) {
                EXPECT_FALSE(visibleControls(row).empty()) << "a row without a control: " << describe(row);
            }
        }
        std::size_t checked = 0;
        for (std::size_t index = 0;; ++index) {
            // Rows come and go with the values a click changes: they are found again each time.
            std::vector<std::pair<QWidget*, QWidget*>> pairs; // row, control
            for (QWidget* row : rows(content))
                for (QWidget* control : visibleControls(row)) pairs.emplace_back(row, control);
            if (index >= pairs.size()) break;
            auto [row, control] = pairs[index];
            SCOPED_TRACE(describe(control));
            scroll->ensureWidgetVisible(control, 0, 0);
            s.settle();
            const QRect place = s.inWindow(control);
            EXPECT_TRUE(s.inWindow(row).contains(place)) << "outside its row";
            EXPECT_TRUE(s.inWindow(scroll->viewport()).contains(place)) << "outside the window's page area";
            EXPECT_TRUE(s.window->rect().contains(place)) << "outside the window";

            ++checked;
            if (!control->isEnabled()) continue; // a disabled control takes no click
            const ClickAnswer answer = clickWhereDrawn(s, control);
            EXPECT_TRUE(answer.reached) << "a click where it is drawn does not reach it";
            const auto* button = qobject_cast<QAbstractButton*>(control);
            const auto* pushButton = qobject_cast<QPushButton*>(control);
            if (qobject_cast<SettingsChoiceButton*>(control) || qobject_cast<CandidateLanguageButton*>(control) ||
                qobject_cast<QComboBox*>(control) || (pushButton && pushButton->menu())) {
                EXPECT_TRUE(answer.popupOpened) << "its menu did not open";
            }
            if ((button && button->isCheckable()) || qobject_cast<QAbstractSlider*>(control)) {
                EXPECT_TRUE(answer.valueChanged) << "its value did not change";
            }
            // A switch goes back, so that the rows stay as they were.
            if (button && button->isCheckable() && answer.valueChanged) clickWhereDrawn(s, control);
        }
        if (page != SettingsPage::about) {
            EXPECT_GT(checked, 0u);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(BothLanguages, SettingsPagesOnScreen,
                         ::testing::Combine(::testing::Values(AppLanguage::english, AppLanguage::simplifiedChinese),
                                            ::testing::Values(0, 1)),
                         [](const ::testing::TestParamInfo<std::tuple<AppLanguage, int>>& info) {
                             return std::string(std::get<0>(info.param) == AppLanguage::english ? "English" : "SimplifiedChinese") +
                                    "_" + variants[std::get<1>(info.param)].name;
                         });

} // namespace
} // namespace TavikDesktop
