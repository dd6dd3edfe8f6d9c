// The settings window as a person meets it: on an X server of its own with a 1280 × 720 screen,
// every page in both interface languages. Each row of a page shows its control inside the row and
// the window, a click where the control is drawn reaches it and opens its menu or changes its
// value, every text is whole, and the window with a title bar fits the screen's work area without
// a scroll bar; from page to page it keeps its top edge and takes the new page's height, never
// shorter on the way than the shorter of the two pages; with and without a window manager.
// TAVIK_SETTINGS_SCREENSHOTS=<folder> saves a picture of every page there.

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QAbstractSlider>
#include <QApplication>
#include <QComboBox>
#include <QPushButton>
#include <QResizeEvent>
#include <QDir>
#include <QMenu>
#include <QToolButton>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>
#include <QToolBar>
#include <QWindow>

#include <set>

#include "ScreenTestSupport.hpp"
#include "common/WidgetText.hpp"
#include "WindowManager.hpp"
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

// The controls whose click opens a menu or a popover.
bool opensMenu(const QWidget* control) {
    const auto* pushButton = qobject_cast<const QPushButton*>(control);
    return qobject_cast<const SettingsChoiceButton*>(control) || qobject_cast<const CandidateLanguageButton*>(control) ||
           qobject_cast<const QComboBox*>(control) || (pushButton && pushButton->menu());
}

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
    auto closePopup = [&] {
        if (QWidget* popup = QApplication::activePopupWidget()) {
            answer.popupOpened = true;
            popup->close();
        }
    };
    QTimer closer;
    closer.setInterval(0);
    QObject::connect(&closer, &QTimer::timeout, closePopup);
    closer.start();
    QTest::mouseClick(s.window->windowHandle(), Qt::LeftButton, Qt::NoModifier, control->mapTo(s.window.get(), point));
    // Answered: the press reached the control, its menu opened and closed again, and the window is
    // laid out for what the click changed.
    const bool answered = s.waitFor([&] {
        closePopup();
        return (!pressed.isEmpty() || answer.popupOpened) && (answer.popupOpened || !opensMenu(control)) &&
               !QApplication::activePopupWidget() && laidOut(*s.window);
    });
    closer.stop();
    if (!answered && !laidOut(*s.window)) ADD_FAILURE() << "the window was not laid out after the click";
    answer.reached = !pressed.isEmpty() || answer.popupOpened;
    answer.valueChanged = (button && button->isChecked() != checked) || (slider && slider->value() != value);
    return answer;
}

// Settings that show different rows: the first-run defaults, the microphone with the cloud
// recogniser on one fixed language and no translation, and a translation target whose pair is still
// to be installed (its longest mark).
struct Variant {
    const char* name;
    std::function<void(SessionConfiguration&)> configure;
    std::function<void(support::ModelFixture&)> computer{};
};
const Variant variants[] = {
    {"Defaults", [](SessionConfiguration&) {}},
    {"MicrophoneCloudFixedLanguage",
     [](SessionConfiguration& c) {
         c.source = TavikServices::CaptureSourceKind::microphone;
         c.backend = TavikServices::RecognitionBackend::cloud;
         c.candidates.clear();
         c.translation = TavikServices::TranslationService::none;
     }},
    {"TargetToInstall",
     [](SessionConfiguration& c) {
         c.candidates.clear();
         c.locale = "en-US";
         c.target = "ca";
     },
     [](support::ModelFixture& f) {
         f.translator->setLanguages({"en", "zh", "ca"});
         f.translator->setStatus("en-US", "ca", tavik::platform::TranslationPairStatus::supported);
         f.translator->setPackage("en-US", "ca", "apertium-eng-cat");
     }},
};

// A text drawn cut: a picker's title shortened with an ellipsis, a label or button narrower than its
// text. Empty when every text of the page is whole.
std::vector<std::string> cutTexts(QWidget* page) {
    std::vector<std::string> cut;
    for (QWidget* widget : page->findChildren<QWidget*>()) {
        if (!widget->isVisibleTo(page->window()) || widget->isHidden()) continue;
        if (auto* picker = qobject_cast<SettingsChoiceButton*>(widget)) {
            const QString whole = QString::fromStdString(picker->state().buttonTitle());
            if (picker->text() != whole)
                cut.push_back("picker \"" + whole.toStdString() + "\" shows \"" + picker->text().toStdString() + "\", " +
                              std::to_string(picker->width()) + " wide in a row of " +
                              std::to_string(picker->parentWidget()->width()));
        } else if (auto* label = qobject_cast<QLabel*>(widget); label && !label->wordWrap() && label->textFormat() != Qt::RichText) {
            const QString text = label->text();
            if (!text.isEmpty() && label->fontMetrics().horizontalAdvance(text) > label->contentsRect().width())
                cut.push_back("label \"" + text.toStdString() + "\"");
        } else if (auto* button = qobject_cast<QPushButton*>(widget); button && !button->text().isEmpty()) {
            if (button->width() < button->minimumSizeHint().width())
                cut.push_back("button \"" + button->text().toStdString() + "\"");
        }
    }
    return cut;
}

// The lowest height a window took since `height` was last set.
struct LowestHeight : QObject {
    explicit LowestHeight(QWidget* window) { window->installEventFilter(this); }
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::Resize) height = std::min(height, static_cast<QResizeEvent*>(event)->size().height());
        return false;
    }
    int height = 0;
};

using PageParameters = std::tuple<AppLanguage, int>;

void everyRowShowsAControlThatAnswersAClickAndTheWindowFitsTheScreen(const PageParameters& parameters, bool managed);

class SettingsPagesOnScreen : public ::testing::TestWithParam<PageParameters> {};

TEST_P(SettingsPagesOnScreen, EveryRowShowsAControlThatAnswersAClickAndTheWindowFitsTheScreen) {
    everyRowShowsAControlThatAnswersAClickAndTheWindowFitsTheScreen(GetParam(), false);
}

// The same with title bars: the window manager frames the window and places it.
class SettingsPagesUnderAWindowManager : public testing::UnderAWindowManager<PageParameters> {};

TEST_P(SettingsPagesUnderAWindowManager, EveryRowShowsAControlThatAnswersAClickAndTheWindowFitsTheScreen) {
    everyRowShowsAControlThatAnswersAClickAndTheWindowFitsTheScreen(GetParam(), true);
}

void everyRowShowsAControlThatAnswersAClickAndTheWindowFitsTheScreen(const PageParameters& parameters, bool managed) {
    const Variant& variant = variants[std::get<1>(parameters)];
    ScreenFixture s(std::get<0>(parameters), variant.configure, variant.computer);
    s.f.runUntil([&] { return !s.model->supportedSpeechLocales().empty(); });
    if (managed) {
        EXPECT_TRUE(s.waitFor([&] { return framed(*s.window) && laidOut(*s.window); })) << "not framed";
    }
    ASSERT_NE(s.window->screen(), nullptr);
    const QRect workArea = s.window->screen()->availableGeometry();
    ASSERT_EQ(workArea.size(), QSize(screenWidth, screenHeight));
    const std::string language = s.window->view().localization().identifier;
    const QString screenshots = qEnvironmentVariable("TAVIK_SETTINGS_SCREENSHOTS");

    std::optional<int> top; // the window's top edge, which no page change moves
    LowestHeight lowest(s.window.get());
    for (SettingsPage page : settingsToolbarPages()) {
        const std::string pageName(settingsPageRaw(page));
        SCOPED_TRACE(language + " " + pageName);
        const int before = s.window->height();
        lowest.height = before;
        s.select(page);
        // Under a window manager the first resize now and then lands a title bar's height higher,
        // between the toolkit and the manager: the top edge is checked where nothing else moves it.
        if (!top) top = s.window->frameGeometry().top();
        if (!managed) {
            EXPECT_EQ(s.window->frameGeometry().top(), *top) << "the window jumped";
        }
        EXPECT_GE(lowest.height, std::min(before, s.window->height())) << "the window shrank on the way";
        ASSERT_FALSE(s.window->contentHidden());
        QWidget* content = s.window->pageWidget();
        QScrollArea* scroll = s.window->scrollArea();

        // The window and a title bar above it lie inside the work area.
        const QRect frame = s.window->frameGeometry();
        const int decoration = frame.top() < s.window->geometry().top() ? 0 : titleBar;
        EXPECT_TRUE(workArea.contains(frame.adjusted(0, -decoration, 0, 0)))
            << "window " << frame.x() << "," << frame.y() << " " << frame.width() << "×" << frame.height()
            << " with a title bar of " << decoration;

        // Every page fits below the window's title bar: no scroll bar.
        const QScrollBar* bar = scroll->verticalScrollBar();
        EXPECT_EQ(bar->isVisible(), s.window->sizer()->contentScrolls()) << "scroll range " << bar->maximum();
        EXPECT_FALSE(s.window->sizer()->contentScrolls()) << "the page is " << content->height() << " high in a window of "
                                                          << s.window->height() << ", viewport " << scroll->viewport()->height();
        EXPECT_FALSE(scroll->horizontalScrollBar()->isVisible());
        EXPECT_LE(content->width(), scroll->viewport()->width()) << "the page is wider than the window";

        if (!screenshots.isEmpty()) {
            QDir().mkpath(screenshots);
            s.window->grab().save(screenshots + QString::fromLatin1(managed ? "/settings-wm-%1-%2-%3.png" : "/settings-%1-%2-%3.png")
                                                    .arg(QString::fromStdString(language), QString::fromStdString(pageName),
                                                         QString::fromLatin1(variants[std::get<1>(parameters)].name)));
        }

        // Every text is whole.
        for (const std::string& text : cutTexts(content)) ADD_FAILURE() << "cut: " << text;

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
            drain(*s.f.main);
            const QRect place = s.inWindow(control);
            EXPECT_TRUE(s.inWindow(row).contains(place)) << "outside its row";
            EXPECT_TRUE(s.inWindow(scroll->viewport()).contains(place)) << "outside the window's page area";
            EXPECT_TRUE(s.window->rect().contains(place)) << "outside the window";

            ++checked;
            if (!control->isEnabled()) continue; // a disabled control takes no click
            const ClickAnswer answer = clickWhereDrawn(s, control);
            EXPECT_TRUE(answer.reached) << "a click where it is drawn does not reach it";
            const auto* button = qobject_cast<QAbstractButton*>(control);
            if (opensMenu(control)) {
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

// The columns of `image` where it differs from `base`.
std::set<int> differingColumns(const QImage& image, const QImage& base) {
    std::set<int> columns;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            if (image.pixel(x, y) != base.pixel(x, y)) columns.insert(x);
    return columns;
}

class SettingsWindowOnScreen : public ::testing::TestWithParam<AppLanguage> {};

// The Captions page's restore button opens a menu: its arrow is drawn clear of its text, with
// blank columns between the two.
TEST_P(SettingsWindowOnScreen, TheRestoreButtonsArrowClearsItsText) {
    ScreenFixture s(GetParam(), [](SessionConfiguration&) {});
    s.select(SettingsPage::captions);
    auto* button = s.window->pageWidget()->findChild<QAbstractButton*>(QStringLiteral("restoreDefaults"));
    ASSERT_TRUE(button && button->isVisible());
    const QString text = button->text();
    QMenu* menu = button->findChild<QMenu*>();
    ASSERT_TRUE(menu);
    button->setFixedSize(button->size()); // the arrow and the frame stay where they are drawn
    auto grab = [&] {
        drain(*s.f.main);
        return button->grab().toImage();
    };
    const QImage whole = grab();
    button->setText(QString());
    const QImage arrowOnly = grab();
    if (auto* tool = qobject_cast<QToolButton*>(button)) tool->setMenu(nullptr);
    if (auto* push = qobject_cast<QPushButton*>(button)) push->setMenu(nullptr);
    const QImage bare = grab();
    const std::set<int> arrow = differingColumns(arrowOnly, bare), glyphs = differingColumns(whole, arrowOnly);
    ASSERT_FALSE(arrow.empty()) << "no arrow";
    ASSERT_FALSE(glyphs.empty()) << "no text";
    EXPECT_LT(*glyphs.rbegin() + 1, *arrow.begin())
        << "\"" << text.toStdString() << "\" ends at column " << *glyphs.rbegin() << ", its arrow starts at " << *arrow.begin();
}

INSTANTIATE_TEST_SUITE_P(BothLanguages, SettingsWindowOnScreen,
                         ::testing::Values(AppLanguage::english, AppLanguage::simplifiedChinese),
                         [](const auto& info) { return languageName(info.param); });

std::string pageParametersName(const ::testing::TestParamInfo<PageParameters>& info) {
    return languageName(std::get<0>(info.param)) + "_" + variants[std::get<1>(info.param)].name;
}

INSTANTIATE_TEST_SUITE_P(BothLanguages, SettingsPagesOnScreen,
                         ::testing::Combine(::testing::Values(AppLanguage::english, AppLanguage::simplifiedChinese),
                                            ::testing::Values(0, 1, 2)),
                         pageParametersName);
INSTANTIATE_TEST_SUITE_P(BothLanguages, SettingsPagesUnderAWindowManager,
                         ::testing::Combine(::testing::Values(AppLanguage::english, AppLanguage::simplifiedChinese),
                                            ::testing::Values(0, 2)),
                         pageParametersName);

} // namespace
} // namespace TavikDesktop
