// The models page's language lists as a person reads them, in both interface languages: each
// language once in a translator's list, and the system translator's pairs by their languages' names.

#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QTest>
#include <QToolButton>

#include "ModelsPageTestSupport.hpp"
#include "ScreenTestSupport.hpp"
#include "models/ModelsPageWidget.hpp"

#include <algorithm>
#include <system_error>

namespace TavikDesktop {
namespace {

struct Names {
    AppLanguage language;
    QString english, spanish, pair;

    friend void PrintTo(const Names& names, std::ostream* out) { *out << names.pair.toStdString(); }
};

class ModelsPageOnScreen : public ::testing::TestWithParam<Names> {
protected:
    void SetUp() override {
        fixture.settings.configuration.candidates = {"en-US"};
        fixture.settings.configuration.target = "es-ES";
        fixture.settings.configuration.translation = TavikServices::TranslationService::system;
        widget = std::make_unique<ModelsPageWidget>(fixture.page);
        widget->resize(640, 680);
        widget->show();
        ASSERT_TRUE(screen::waitFor(*fixture.loop, [this] { return screen::exposed(*widget); })) << "the page did not show";
    }

    // Runs the page's queued work and the redrawing it asks for.
    void drain() { screen::drain(*fixture.loop); }

    // The labels a person sees with exactly this text.
    std::vector<QLabel*> shown(const QString& text) const {
        std::vector<QLabel*> out;
        for (auto* label : widget->findChildren<QLabel*>())
            if (label->isVisible() && label->text() == text) out.push_back(label);
        return out;
    }

    void click(QAbstractButton* button) {
        ASSERT_TRUE(button && button->isVisible());
        QTest::mouseClick(button, Qt::LeftButton, Qt::NoModifier, button->rect().center());
        drain();
    }

    support::ModelsPageFixture fixture{makeLocalization(GetParam().language, {})};
    std::unique_ptr<ModelsPageWidget> widget;
};

TEST_P(ModelsPageOnScreen, ATranslatorListsEachLanguageOnce) {
    click(widget->findChild<QPushButton*>(QStringLiteral("hub.details.hy-mt2-1.8b-8bit")));
    ASSERT_EQ(fixture.page->mode(), ModelsPageMode::details);
    // The settings' English (en-US) and Spanish (es-ES) are the translator's en and es.
    EXPECT_EQ(shown(GetParam().english).size(), 1u);
    EXPECT_EQ(shown(GetParam().spanish).size(), 1u);
}

TEST_P(ModelsPageOnScreen, TheSystemTranslatorsPairsAreNamedByTheirLanguages) {
    click(widget->findChild<QToolButton*>(QStringLiteral("models.translation")));
    const auto pair = shown(GetParam().pair);
    ASSERT_EQ(pair.size(), 1u);
    const QRect inWindow(pair.front()->mapTo(widget.get(), QPoint(0, 0)), pair.front()->size());
    EXPECT_TRUE(widget->rect().contains(inWindow)) << "the pair row lies inside the window";
    EXPECT_TRUE(shown(QStringLiteral("en-US \u2192 es-ES")).empty());
}

// A download in the model's details, as its progress comes in: the Pause button stays where the
// pointer found it, a press on it survives the redrawing that progress causes, and a download that
// waits to retry says why, as the downloads list does.
TEST_P(ModelsPageOnScreen, ADownloadsButtonsStayUnderThePointerAndItsReasonIsShown) {
    ModelHubState state = fixture.hub->current;
    state.jobs = {support::makeJob("ecapa", HubJob::Phase::downloading, 0, 0)};
    fixture.hub->publish(state);
    drain();
    click(widget->findChild<QPushButton*>(QStringLiteral("hub.details.ecapa")));
    ASSERT_EQ(fixture.page->mode(), ModelsPageMode::details);
    const QString pauseName = QStringLiteral("job.ecapa.%1").arg(static_cast<int>(JobAction::pause));
    auto pausePlace = [&] {
        auto* pause = widget->findChild<QPushButton*>(pauseName);
        EXPECT_TRUE(pause && pause->isVisible());
        return pause ? QRect(pause->mapTo(widget.get(), QPoint(0, 0)), pause->size()) : QRect();
    };
    // The buttons come after the model's languages: scrolled to, as a person does.
    auto* scroll = widget->findChild<QScrollArea*>(QStringLiteral("models.scroll"));
    ASSERT_TRUE(scroll);
    scroll->ensureWidgetVisible(widget->findChild<QPushButton*>(pauseName));
    drain();
    const QRect place = pausePlace();
    ASSERT_TRUE(widget->rect().contains(place));
    const std::string reason = jobDetailText("http_connection", fixture.page->localization());
    const HubJob progress[] = {
        support::makeJob("ecapa", HubJob::Phase::downloading, 1'000, 90'000'000),
        support::makeJob("ecapa", HubJob::Phase::downloading, 45'000'000, 90'000'000),
        support::makeJob("ecapa", HubJob::Phase::retrying, 45'000'000, 90'000'000, 1,
                         tavik::platform::Instant{} + std::chrono::seconds(30), "http_connection"),
        support::makeJob("ecapa", HubJob::Phase::downloading, 46'000'000, 90'000'000),
    };
    for (const HubJob& job : progress) {
        SCOPED_TRACE(std::string(rawValue(job.phase)) + " " + std::to_string(job.completed));
        state.jobs = {job};
        fixture.hub->publish(state);
        drain();
        EXPECT_EQ(pausePlace(), place) << "the Pause button moved";
        if (job.detail) {
            EXPECT_EQ(shown(QString::fromStdString(reason)).size(), 1u) << "no reason shown: " << reason;
        }
    }

    // Progress that comes in between the press and the release redraws nothing under the pointer.
    const QPoint centre = place.center();
    QTest::mousePress(widget->windowHandle(), Qt::LeftButton, Qt::NoModifier, centre);
    QApplication::processEvents();
    state.jobs = {support::makeJob("ecapa", HubJob::Phase::downloading, 47'000'000, 90'000'000)};
    fixture.hub->publish(state);
    drain();
    QTest::mouseRelease(widget->windowHandle(), Qt::LeftButton, Qt::NoModifier, centre);
    drain();
    EXPECT_NE(std::find(fixture.hub->calls.begin(), fixture.hub->calls.end(), "pause ecapa"), fixture.hub->calls.end())
        << "the click on Pause was lost";
}

// A pair's preparation that waits for the package service's answer has a Cancel on the page, whose
// click asks the service to cancel: the Cancel then reads "Cancelling…" and no longer answers until
// the installation has ended (here cancelled), which brings the Prepare button back. The Cancel
// comes, changes and goes without moving the rows under the pointer.
TEST_P(ModelsPageOnScreen, APreparationThatWaitsHasACancel) {
    fixture.holdPairs = true;
    fixture.pairPreparation = [] { throw TavikServices::TaskCancelled(); };
    click(widget->findChild<QToolButton*>(QStringLiteral("models.translation")));
    auto placeOf = [&](const QString& name) {
        auto* found = widget->findChild<QWidget*>(name);
        EXPECT_TRUE(found) << name.toStdString();
        return found ? QRect(found->mapTo(widget.get(), QPoint(0, 0)), found->size()) : QRect();
    };
    const QRect prepareBefore = placeOf(QStringLiteral("hub.prepare.en-US"));
    const QRect allBefore = placeOf(QStringLiteral("models.translation.all"));
    click(widget->findChild<QPushButton*>(QStringLiteral("hub.prepare.en-US")));
    EXPECT_EQ(placeOf(QStringLiteral("hub.prepare.en-US")), prepareBefore) << "the rows moved when Cancel came";
    EXPECT_EQ(placeOf(QStringLiteral("models.translation.all")), allBefore) << "the rows moved when Cancel came";
    ASSERT_EQ(fixture.page->state().preparingPair, "en-US");
    auto* cancel = widget->findChild<QPushButton*>(QStringLiteral("hub.cancel_preparation"));
    ASSERT_TRUE(cancel && cancel->isVisible()) << "no Cancel while the preparation waits";
    EXPECT_EQ(cancel->text(), QString::fromStdString(localizedText("hub.cancel", fixture.page->localization())));
    EXPECT_TRUE(widget->rect().contains(QRect(cancel->mapTo(widget.get(), QPoint(0, 0)), cancel->size())));
    click(cancel);
    // Asked, not yet ended: the installation is still the package service's.
    EXPECT_EQ(fixture.page->state().preparingPair, "en-US");
    cancel = widget->findChild<QPushButton*>(QStringLiteral("hub.cancel_preparation"));
    ASSERT_TRUE(cancel && cancel->isVisible());
    EXPECT_EQ(cancel->text(), QString::fromStdString(localizedText("hub.cancelling", fixture.page->localization())));
    EXPECT_FALSE(cancel->isEnabled());
    EXPECT_TRUE(widget->rect().contains(QRect(cancel->mapTo(widget.get(), QPoint(0, 0)), cancel->size())));
    EXPECT_EQ(placeOf(QStringLiteral("models.translation.all")), allBefore) << "the rows moved while cancelling";
    fixture.heldPairs.release(0); // the installation ends, cancelled
    drain();
    EXPECT_FALSE(fixture.page->state().preparingPair);
    EXPECT_FALSE(widget->findChild<QPushButton*>(QStringLiteral("hub.cancel_preparation")));
    auto* prepare = widget->findChild<QPushButton*>(QStringLiteral("hub.prepare.en-US"));
    ASSERT_TRUE(prepare && prepare->isVisible());
    EXPECT_TRUE(prepare->isEnabled());
    EXPECT_EQ(placeOf(QStringLiteral("hub.prepare.en-US")), prepareBefore) << "the rows moved when Cancel went";
    EXPECT_EQ(placeOf(QStringLiteral("models.translation.all")), allBefore) << "the rows moved when Cancel went";
    EXPECT_FALSE(fixture.page->failureLine());
}

// A refused preparation says why right under the pair's row, where the person pressed Prepare.
TEST_P(ModelsPageOnScreen, ARefusedPreparationSaysWhyUnderItsPair) {
    fixture.pairPreparation = [] { throw std::system_error(std::make_error_code(std::errc::permission_denied)); };
    click(widget->findChild<QToolButton*>(QStringLiteral("models.translation")));
    click(widget->findChild<QPushButton*>(QStringLiteral("hub.prepare.en-US")));
    ASSERT_TRUE(fixture.page->failureLine());
    const auto lines = shown(QString::fromStdString(*fixture.page->failureLine()));
    ASSERT_EQ(lines.size(), 1u) << "the reason is shown once";
    auto* prepare = widget->findChild<QPushButton*>(QStringLiteral("hub.prepare.en-US"));
    ASSERT_TRUE(prepare);
    const int below = lines.front()->mapTo(widget.get(), QPoint(0, 0)).y() -
                      prepare->mapTo(widget.get(), QPoint(0, prepare->height())).y();
    EXPECT_GE(below, 0);
    EXPECT_LE(below, prepare->height()) << "the reason lies " << below << " px below its pair's button";
}

INSTANTIATE_TEST_SUITE_P(BothLanguages, ModelsPageOnScreen,
                         ::testing::Values(Names{AppLanguage::english, "English", "Spanish", "English \u2192 Spanish"},
                                           Names{AppLanguage::simplifiedChinese, "\u82F1\u8BED",
                                                 "\u897F\u73ED\u7259\u8BED", "\u82F1\u8BED \u2192 \u897F\u73ED\u7259\u8BED"}),
                         [](const auto& info) { return screen::languageName(info.param.language); });

} // namespace
} // namespace TavikDesktop
