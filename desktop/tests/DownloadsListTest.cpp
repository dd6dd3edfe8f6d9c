/*
 * Checks the downloads list from the text of a single job up to the whole models page. The first
 * tests call the formatting functions directly with a made-up job and a fixed time, so their
 * results depend on no clock. The page tests go through a fixture with a hub and a wall clock that
 * the test sets by hand: change the hub or advance the clock, run the fixture, then read the view,
 * the redraw count or the calls that reached the hub.
 */
#include <gtest/gtest.h>

#include "models/DownloadsList.hpp"
#include "ModelsPageTestSupport.hpp"

namespace TavikDesktop {
namespace {

using support::ModelsPageFixture;
using tavik::platform::Instant;

// Flattens the buttons to strings so that order, title and the destructive flag are compared at
// once; " !" marks a destructive button.
std::vector<std::string> titles(const std::vector<JobActionButton>& buttons) {
    std::vector<std::string> out;
    for (const auto& button : buttons) out.push_back(button.title + (button.destructive ? " !" : ""));
    return out;
}

TEST(DownloadsList, StatusShowsBytesAndABarOnlyWithATotalAndNeverOverfills) {
    const auto english = DesktopLocalization::english();
    struct Case {
        std::int64_t completed, total;
        std::optional<std::string> bytes;
        double barTotal;
    };
    // Without a total there is neither text nor bar, even with 5 bytes done. In the last row more
    // has arrived than was announced: the text keeps both figures, while the bar's total is raised
    // from 1,000 to the 2,000 received, so it is full and not beyond it.
    const std::vector<Case> cases{
        {0, 0, std::nullopt, 0},
        {5, 0, std::nullopt, 0},
        {0, 1, "0 bytes / 1 byte", 1},
        {1'500'000, 3'000'000'000, "1.5 MB / 3 GB", 3e9},
        {2'000, 1'000, "2 KB / 1 KB", 2'000},
    };
    for (const Case& c : cases) {
        HubJob job = support::makeJob("ecapa", HubJob::Phase::downloading, c.completed, c.total);
        const auto view = jobStatus(job, english, Instant{});
        EXPECT_EQ(view.phase, "Downloading");
        EXPECT_EQ(view.bytes, c.bytes) << c.completed << "/" << c.total;
        EXPECT_EQ(view.progress.has_value(), c.bytes.has_value());
        if (view.progress) {
            EXPECT_EQ(view.progressTotal, c.barTotal);
        }
    }
}

TEST(DownloadsList, RetryLineOnlyWhileRetryingWithATime) {
    const auto english = DesktopLocalization::english();
    const Instant now = Instant::fromSeconds(100);
    // Third attempt, due at second 130 while now is second 100, hence "in 30 seconds".
    HubJob job = support::makeJob("ecapa", HubJob::Phase::retrying, 0, 0, 3, Instant::fromSeconds(130));
    const auto view = jobStatus(job, english, now);
    EXPECT_EQ(view.retryAttempt, "Attempt 3");
    EXPECT_EQ(view.retryTime, "in 30 seconds");
    // The attempt number goes away together with the time; it is not shown alone.
    job.retryAt.reset();
    EXPECT_FALSE(jobStatus(job, english, now).retryAttempt);
    // These jobs still carry a retry time, so it is the phase that hides the line.
    for (HubJob::Phase phase : {HubJob::Phase::waitingNetwork, HubJob::Phase::queued, HubJob::Phase::downloading}) {
        HubJob other = support::makeJob("ecapa", phase, 0, 0, 3, Instant::fromSeconds(130));
        EXPECT_FALSE(jobStatus(other, english, now).retryTime) << rawValue(phase);
    }
}

TEST(DownloadsList, TheRetryCountdownMovesEverySecondWhileTheListIsShown) {
    ModelsPageFixture fixture;
    const Instant retryAt = fixture.wall->now() + std::chrono::seconds(30);
    // Set before the page appears, so the countdown is already running at the first read.
    fixture.hub->current.jobs = {support::makeJob("ecapa", HubJob::Phase::retrying, 0, 0, 2, retryAt)};
    fixture.page->setShowDownloads(true);
    fixture.page->appear();
    fixture.run();
    EXPECT_EQ(fixture.page->downloads().rows[0].status.retryTime, "in 30 seconds");
    const int redraws = fixture.redraws;
    fixture.wall->advance(std::chrono::seconds(1));
    fixture.run();
    // Exactly one redraw for one elapsed second: neither a missed tick nor a repeated one.
    EXPECT_EQ(fixture.redraws, redraws + 1);
    EXPECT_EQ(fixture.page->downloads().rows[0].status.retryTime, "in 29 seconds");

    ModelHubState running = fixture.hub->current;
    running.jobs[0].phase = HubJob::Phase::downloading;
    fixture.hub->publish(running);
    fixture.wall->advance(std::chrono::seconds(1)); // the tick already set
    fixture.run();
    // The baseline is taken after one more second, so that a tick scheduled during the countdown
    // is already counted and cannot be mistaken for a new one.
    const int settled = fixture.redraws;
    fixture.wall->advance(std::chrono::seconds(5));
    fixture.run();
    EXPECT_EQ(fixture.redraws, settled) << "nothing counts down any more";

    // The copied job keeps its retry time, of which 30 - 1 - 1 - 5 = 23 seconds remain. The
    // countdown would therefore still have something to show, and it is leaving the screen that
    // keeps the page quiet.
    ModelHubState retrying = running;
    retrying.jobs[0].phase = HubJob::Phase::retrying;
    fixture.hub->publish(retrying);
    fixture.page->disappear();
    const int hidden = fixture.redraws;
    fixture.wall->advance(std::chrono::seconds(5));
    fixture.run();
    EXPECT_EQ(fixture.redraws, hidden) << "a page off screen does not tick";
}

TEST(DownloadsList, PausedAndFailedJobsOfferResumeRemoveDiscardOthersPause) {
    // This localization yields the text keys themselves, so the expectations do not depend on
    // wording.
    const auto keys = DesktopLocalization::keys();
    const std::vector<std::string> stopped{"hub.resume", "hub.remove_task", "hub.discard_files !"};
    for (HubJob::Phase phase : {HubJob::Phase::queued, HubJob::Phase::downloading, HubJob::Phase::verifying, HubJob::Phase::paused,
                              HubJob::Phase::waitingNetwork, HubJob::Phase::retrying, HubJob::Phase::failed}) {
        // Paused and failed are the two phases in which a job waits for the user; the other five
        // are still under way and offer just a pause.
        const bool isStopped = phase == HubJob::Phase::paused || phase == HubJob::Phase::failed;
        EXPECT_EQ(titles(jobActions(support::makeJob("ecapa", phase), keys)),
                  isStopped ? stopped : std::vector<std::string>{"hub.pause"})
            << rawValue(phase);
    }
}

TEST(DownloadsList, RowsAreTitledFromTheCatalogOrByTheirId) {
    ModelsPageFixture fixture;
    auto view = fixture.page->downloads();
    EXPECT_EQ(view.empty, "hub.no_downloads");
    EXPECT_TRUE(view.rows.empty());
    EXPECT_EQ(view.lifetimeNote, "hub.download_lifetime");

    // The first id is in the catalogue and gets its title from there; the second is not, so the id
    // itself becomes the title and the row still appears. The failure detail is reduced to its
    // status code, 404, before it is put into the text.
    fixture.hub->current.jobs = {support::makeJob("ecapa", HubJob::Phase::failed, 0, 0, 6, std::nullopt, "http(404, nil)"),
                                 support::makeJob("retired-model", HubJob::Phase::queued)};
    view = fixture.page->downloads();
    EXPECT_FALSE(view.empty);
    ASSERT_EQ(view.rows.size(), 2u);
    EXPECT_EQ(view.rows[0].title, "LID");
    EXPECT_EQ(view.rows[0].detail, "hub.transfer.http(404)");
    EXPECT_EQ(view.rows[1].title, "retired-model");
}

TEST(DownloadsList, AFailuresDetailIsASentenceNotACode) {
    const DesktopLocalization english = DesktopLocalization::english();
    const DesktopLocalization chinese = DesktopLocalization::simplifiedChinese();
    struct Case {
        std::string detail;
        DesktopLocalization localization;
        std::string text;
    };
    // Rows whose expected text comes from localizedText check which key a detail maps to, not the
    // wording; the literal sentences fix the wording too. Extra values inside a code are dropped:
    // 503 with a second value of 120.0 gives a sentence with 503 alone.
    const Case cases[] = {
        {"http_connection", english, localizedText("error.http_connection", english)},
        {"http_connection", chinese, localizedText("error.http_connection", chinese)},
        {"http(404, nil)", english, "The model service answered with HTTP status 404. Try again later."},
        {"http(503, Optional(120.0))", chinese, "模型服务返回了 HTTP 状态 503，请稍后重试。"},
        {"storage", english, localizedText("hub.transfer.storage", english)},
        {"integrity(\"model.safetensors\")", english, localizedText("hub.transfer.integrity", english)},
        {"posix (28)", english, "posix (28)"}, // a platform error has no sentence of its own
    };
    for (const Case& c : cases) EXPECT_EQ(jobDetailText(c.detail, c.localization), c.text) << c.detail;
}

TEST(DownloadsList, ButtonsReachTheHubAndDiscardWaitsForConfirmation) {
    ModelsPageFixture fixture;
    fixture.page->setShowDownloads(true);
    EXPECT_EQ(fixture.page->mode(), ModelsPageMode::downloads);
    fixture.page->runJobAction("ecapa", JobAction::pause);
    fixture.page->runJobAction("ecapa", JobAction::resume);
    fixture.page->runJobAction("ecapa", JobAction::remove);
    fixture.run();
    fixture.page->runJobAction("ecapa", JobAction::discard);
    fixture.run();
    // Three calls after four actions: discarding has reached the page's state but not the hub, and
    // the job's id is kept there for the confirmation to use.
    EXPECT_EQ(fixture.hub->calls, (std::vector<std::string>{"pause ecapa", "resume ecapa", "remove ecapa keep"}));
    EXPECT_EQ(fixture.page->state().discardID, "ecapa");
    EXPECT_EQ(fixture.page->discardConfirmation()->title, "hub.discard_title");
    fixture.page->setShowDownloads(false);
    EXPECT_EQ(fixture.page->mode(), ModelsPageMode::catalogue);
}

} // namespace
} // namespace TavikDesktop
