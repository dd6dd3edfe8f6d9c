/*
 * Drives the models page through its real widgets and checks both ends: the text on screen and the
 * calls recorded by the fixture's hub. A test clicks a button found by its object name, calls
 * `drain()` so that the page's tasks and the widget's rebuilds have run, then reads the page's
 * mode or state, the hub's latest call and the visible texts. Many expected texts are keys such as
 * "hub.downloads(0)", with the argument in brackets, so those checks do not depend on a
 * translation.
 */
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>

#include "EventLoopWait.hpp"
#include "ModelsPageTestSupport.hpp"
#include "models/ModelsPageWidget.hpp"
#include "settings/ApplicationIcon.hpp"
#include "test_support/QtApplication.hpp"

namespace TavikDesktop {
namespace {

using support::ModelsPageFixture;

// Builds a shown page anew for each test. A lookup made before `drain()` may not hold after it,
// since a rebuild can replace widgets, so the tests look children up again.
class ModelsPageWidgetTest : public ::testing::Test {
protected:
    // The application must exist before any widget is made. A fatal failure here makes GoogleTest
    // skip the test's body, so no test runs on a page that never appeared.
    void SetUp() override {
        tavik::test_support::ensureQtApplication();
        widget = std::make_unique<ModelsPageWidget>(fixture.page);
        widget->resize(600, 800);
        widget->show();
        ASSERT_TRUE(support::waitFor(*fixture.loop, [this] { return support::exposed(*widget); })) << "the page did not show";
    }

    // Runs the page's tasks and the widget's pending rebuilds.
    void drain() { support::drain(*fixture.loop); }

    // Collects labels first, then buttons, so the order is not that of the screen. Visibility is
    // asked relative to the page, which leaves out whatever the page itself has hidden.
    QStringList texts() const {
        QStringList out;
        for (auto* label : widget->findChildren<QLabel*>())
            if (label->isVisibleTo(widget.get())) out << label->text();
        for (auto* button : widget->findChildren<QAbstractButton*>())
            if (button->isVisibleTo(widget.get())) out << button->text();
        return out;
    }

    // Gives null when the page has no child of this type and name.
    template <class T>
    T* named(const QString& name) const {
        return widget->findChild<T*>(name);
    }

    // Declared before the widget so that it is destroyed after it: the widget is built on
    // `fixture.page`.
    ModelsPageFixture fixture;
    std::unique_ptr<ModelsPageWidget> widget;
};

// Shown on its own, the page's window carries the application's icon, as every window of ours does.
TEST_F(ModelsPageWidgetTest, ItsWindowHasTheApplicationsIcon) {
    const QImage shown = widget->windowIcon().pixmap(32, 32).toImage();
    // Checked first because two null images compare equal, and the comparison below would then
    // pass without any icon.
    ASSERT_FALSE(shown.isNull()) << "no icon";
    EXPECT_EQ(shown, applicationIcon().pixmap(32, 32).toImage());
}

TEST_F(ModelsPageWidgetTest, TheCatalogueFiltersAsTheUserTypesAndKeepsTheSearchFieldFocused) {
    EXPECT_TRUE(texts().contains("Nemotron 3.5 \u00B7 0.6B"));
    EXPECT_TRUE(texts().contains("hub.downloads(0)"));
    EXPECT_EQ(fixture.hub->calls, (std::vector<std::string>{"refresh \"/models/external\""})) << "shown: the hub rescans";

    auto* search = named<QLineEdit>("hub.search");
    ASSERT_TRUE(search);
    search->setFocus();
    QTest::keyClicks(search, "LID");
    drain();
    EXPECT_EQ(fixture.page->state().filter.search, "LID");
    EXPECT_FALSE(texts().contains("Nemotron 3.5 \u00B7 0.6B"));
    EXPECT_TRUE(texts().contains("LID"));
    // Taken from the application's focus and not from `search`, so the check holds even when
    // filtering builds a new field. The cursor must stand after the three typed letters.
    auto* focused = qobject_cast<QLineEdit*>(QApplication::focusWidget());
    ASSERT_TRUE(focused);
    EXPECT_EQ(focused->objectName(), "hub.search");
    EXPECT_EQ(focused->cursorPosition(), 3);
}

TEST_F(ModelsPageWidgetTest, DetailsQueueADownloadAndTheDownloadsListDiscardsOnlyAfterConfirmation) {
    named<QPushButton>("hub.details.nemotron-3.5")->click();
    drain();
    EXPECT_EQ(fixture.page->mode(), ModelsPageMode::details);
    EXPECT_EQ(texts().filter("https://models.example/mlx-community/nemotron-3.5-asr-streaming-0.6b").size(), 1);
    named<QPushButton>("model.action." + QString::number(static_cast<int>(ModelAction::download)))->click();
    drain();
    EXPECT_EQ(fixture.hub->calls.back(), "enqueue nemotron-3.5");
    EXPECT_TRUE(texts().contains("hub.phase.queued"));

    ModelHubState failed = fixture.hub->current;
    // Replaces the job list with one failed job, as if the queued download had ended with an
    // error; the downloads list must then show that error's text.
    failed.jobs = {support::makeJob("nemotron-3.5", HubJob::Phase::failed, 0, 0, 6, std::nullopt, "http(404, nil)")};
    fixture.hub->publish(failed);
    named<QPushButton>("hub.back")->click();
    drain();
    named<QPushButton>("hub.downloads")->click();
    drain();
    EXPECT_TRUE(texts().contains("hub.transfer.http(404)"));
    named<QPushButton>("job.nemotron-3.5." + QString::number(static_cast<int>(JobAction::discard)))->click();
    drain();
    auto* dialog = widget->findChild<QMessageBox*>("models.discard_dialog");
    ASSERT_TRUE(dialog);
    EXPECT_EQ(dialog->text(), "hub.discard_title");
    EXPECT_EQ(fixture.hub->calls.back(), "enqueue nemotron-3.5") << "nothing removed before the answer";
    // The answer is found by its role, so the test needs no button label. Until it is clicked the
    // hub's latest call is still the enqueue.
    for (QAbstractButton* answer : dialog->buttons())
        if (dialog->buttonRole(answer) == QMessageBox::DestructiveRole) answer->click();
    drain();
    EXPECT_EQ(fixture.hub->calls.back(), "remove nemotron-3.5 discard");
    EXPECT_FALSE(fixture.page->state().discardID);
}

// A model with no repository here (the language identifier without its hosting set) shows no empty
// link between its state and its languages.
TEST_F(ModelsPageWidgetTest, DetailsShowNoLinkWithoutARepository) {
    named<QPushButton>("hub.details.ecapa")->click();
    drain();
    ASSERT_EQ(fixture.page->mode(), ModelsPageMode::details);
    EXPECT_TRUE(texts().contains("LID"));
    EXPECT_EQ(texts().filter("<a href").size(), 0) << texts().join(" | ").toStdString();
}

TEST_F(ModelsPageWidgetTest, FailuresShowUnderThePage) {
    fixture.page->openStorage(); // the fixture's model root cannot be created
    drain();
    auto* line = named<QLabel>("hub.operation_failed");
    ASSERT_TRUE(line);
    EXPECT_EQ(line->text(), "hub.operation_failed(posix (20))");
    EXPECT_TRUE(line->textInteractionFlags() & Qt::TextSelectableByMouse);
}

} // namespace
} // namespace TavikDesktop
