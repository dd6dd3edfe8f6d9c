/*
 * Checks how the hub's worker reacts when an install fails, is cancelled, succeeds or reports
 * progress. The HubWorker fixture begins with the recogniser downloading and the translator queued
 * behind it; a test ends the current InstallCall, drains the loop and looks at the job that
 * results. Retry waits run on the virtual clock, so they are checked exactly and without sleeping.
 * The last two tests build their own hub, because the queue file or the installer has to be broken
 * before the first attempt.
 */
#include <gtest/gtest.h>

#include <functional>
#include <system_error>

#include "Download/ModelStore.hpp"
#include "Foundation/ServiceError.hpp"
#include "HubTestSupport.hpp"

using namespace TavikOnDevice;
using namespace TavikOnDevice::testing;
using Phase = HubJob::Phase;
using TavikServices::ServiceError;

namespace {

// Kept apart so that the installer lambda in the last test contains no co_return. That makes the
// lambda a plain function whose exception escapes at the call itself, not when the result is
// awaited.
Async<void> installedAtOnce() { co_return; }

ServiceError connectionLost() { return ServiceError("http_connection", "HTTP connection failed or timed out"); }

// Seconds from now until the job's retry, on the hub's wall clock.
double retryIn(const HubFixture& f, const HubJob& job) { return (*job.retryAt - f.clock->now()).count() / 1e9; }

class HubWorker : public ::testing::Test {
protected:
    void SetUp() override {
        hub = f.makeHub({HubJob::queuedFor(recogniser().name()), HubJob::queuedFor(translator().name())});
        hub->startNextJob();
        f.run();
        // The tests use lastCall() straight away, so they must not go on without a running
        // install.
        ASSERT_EQ(f.installer->calls.size(), 1u);
    }
    const HubJob& job() { return f.job(recogniser().name()); }

    HubFixture f{"hub-worker"};
    // Declared after f, so this reference is released before the fixture tears down the hub and
    // drains the loop.
    std::shared_ptr<ModelHub> hub;
};

} // namespace

TEST_F(HubWorker, SuccessiveFailuresWaitTwoFourEightSixteenThirtyAndTheSixthFails) {
    f.jitter = 0.5; // the largest jitter, so each wait is exactly delay + 0.5
    // The wait doubles from 2 s and is capped, so the fifth is 30 and not 32.
    const double expected[] = {2, 4, 8, 16, 30};
    for (int attempt = 1; attempt <= 5; ++attempt) {
        SCOPED_TRACE(attempt);
        f.lastCall()->fail(connectionLost());
        f.run();
        ASSERT_EQ(job().phase, Phase::retrying);
        EXPECT_EQ(job().attempt, attempt);
        EXPECT_EQ(job().detail, "http_connection");
        EXPECT_DOUBLE_EQ(retryIn(f, job()), expected[attempt - 1] + 0.5);
        // Nothing starts before the wait is over; the other job waits too.
        auto deadline = *f.clock->nextDeadline();
        EXPECT_EQ(deadline, *job().retryAt);
        // One millisecond early the number of calls must not have changed; at the deadline itself
        // the next attempt starts.
        f.clock->advanceTo(deadline - std::chrono::milliseconds(1));
        f.run();
        EXPECT_EQ(f.installer->calls.size(), static_cast<std::size_t>(attempt));
        f.clock->advanceTo(deadline);
        f.run();
        ASSERT_EQ(f.installer->calls.size(), static_cast<std::size_t>(attempt + 1));
        EXPECT_EQ(job().phase, Phase::downloading);
        EXPECT_FALSE(job().retryAt);
    }
    f.lastCall()->fail(connectionLost());
    f.run();
    EXPECT_EQ(job().phase, Phase::failed);
    // The sixth failure ends the job without being counted, so attempt stays at 5.
    EXPECT_EQ(job().attempt, 5);
    // The queue moves on to the next job.
    EXPECT_EQ(f.lastCall()->model, translator());
}

TEST_F(HubWorker, EachKindOfFailureIsRetriedOrFailsAsItShould) {
    struct Case {
        const char* name;
        std::function<void(InstallCall&)> fail;
        Phase phase;
        double minimumWait; // retrying only
        const char* detail;
    };
    const Case cases[] = {
        {"connection", [](InstallCall& c) { c.fail(connectionLost()); }, Phase::retrying, 2, "http_connection"},
        {"503 with a hint beyond the cap",
         [](InstallCall& c) { c.fail(ModelTransferError::http(503, 120.0)); }, Phase::retrying, 120,
         "http(503, Optional(120.0))"},
        {"429 without a hint", [](InstallCall& c) { c.fail(ModelTransferError::http(429, std::nullopt)); },
         Phase::retrying, 2, "http(429, nil)"},
        {"integrity", [](InstallCall& c) { c.fail(ModelTransferError::integrity("config.json")); }, Phase::retrying,
         2, "integrity(\"config.json\")"},
        {"404", [](InstallCall& c) { c.fail(ModelTransferError::http(404, std::nullopt)); }, Phase::failed, 0,
         "http(404, nil)"},
        {"storage", [](InstallCall& c) { c.fail(ModelTransferError::storage()); }, Phase::failed, 0, "storage"},
        {"oversized reply", [](InstallCall& c) { c.fail(ServiceError("http_size", "too big")); }, Phase::failed, 0,
         "http_size"},
        {"full disk", [](InstallCall& c) { c.fail(std::system_error(ENOSPC, std::generic_category(), "write")); },
         Phase::failed, 0, "posix (28)"},
    };
    // Without the translator the worker has nothing else to run, so lastCall() belongs to the
    // recogniser in every case.
    f.start(&ModelHub::removeJob, translator().name(), false);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Holds for later cases because the previous one ended with resume, which queued the job
        // again.
        ASSERT_EQ(job().phase, Phase::downloading);
        c.fail(*f.lastCall());
        f.run();
        EXPECT_EQ(job().phase, c.phase);
        EXPECT_EQ(job().detail, c.detail);
        if (c.phase == Phase::retrying) {
            // Resume sets attempt back to 0, so each retried case counts its first failure as 1.
            EXPECT_EQ(job().attempt, 1);
            EXPECT_GE(retryIn(f, job()), c.minimumWait);
            EXPECT_LE(retryIn(f, job()), c.minimumWait + 0.5);
        }
        // The outcome, including the detail and retry time, must be in the file as well as in
        // memory.
        EXPECT_EQ(decodeQueue(f.queueFile())[0], job());
        // Pausing ends a pending wait and clears the retry time.
        hub->pause(recogniser().name());
        f.run();
        EXPECT_EQ(f.clock->pendingTimers(), 0u);
        EXPECT_FALSE(job().retryAt);
        hub->resume(recogniser().name());
        f.run();
    }
}

TEST_F(HubWorker, AnIntegrityFailureIsRetriedOnce) {
    f.lastCall()->fail(ModelTransferError::integrity("model.safetensors"));
    f.run();
    ASSERT_EQ(job().phase, Phase::retrying);
    // The jitter is 0 here, so 2.5 s is past the 2 s wait and the second attempt is running.
    f.advance(2.5);
    f.lastCall()->fail(ModelTransferError::integrity("model.safetensors"));
    f.run();
    EXPECT_EQ(job().phase, Phase::failed);
    // The second integrity failure ends the job, where a lost connection would get five retries.
    EXPECT_EQ(job().attempt, 1);
}

TEST_F(HubWorker, DefaultJitterStaysWithinHalfASecond) {
    // The options leave jitter unset, so the hub's own source is used; the result is random and
    // can only be checked as a range.
    ModelHub::Options options;
    options.root = f.root;
    options.main = f.loop;
    options.background = f.loop;
    options.clocks = tavik::platform::Clocks::single(f.clock);
    options.install = FakeInstaller::of(f.installer);
    options.jobs = {HubJob::queuedFor(identifier().name())};
    auto other = ModelHub::make(std::move(options));
    other->startNextJob();
    f.run();
    // Both hubs share the installer, and the latest call is the one made by the second hub.
    f.lastCall()->fail(connectionLost());
    f.run();
    double wait = retryIn(f, *other->job(identifier().name()));
    EXPECT_GE(wait, 2.0);
    EXPECT_LE(wait, 2.5);
    // The fixture cleans up only the hub it made, so this one is stopped here while the loop can
    // still run.
    auto stopping = TavikServices::spawn(f.loop, other, &ModelHub::stop);
    f.run();
    EXPECT_TRUE(stopping.isDone());
}

// A connection failure while the network is down waits for the network without counting an
// attempt; when the network is back, the job goes on by itself.
TEST_F(HubWorker, AConnectionFailureWithoutANetworkWaitsForTheNetwork) {
    // The hub must hear of the outage before the failure arrives, or it would schedule an ordinary
    // retry.
    f.network->set(false);
    f.run();
    f.lastCall()->fail(connectionLost());
    f.run();
    EXPECT_EQ(job().phase, Phase::waitingNetwork);
    EXPECT_EQ(job().attempt, 0);
    EXPECT_EQ(job().detail, "http_connection");
    EXPECT_EQ(f.clock->pendingTimers(), 0u);
    EXPECT_FALSE(hub->activeID());
    // The worker went on to the translator, which also turned to waitingNetwork.
    EXPECT_EQ(f.job(translator().name()).phase, Phase::waitingNetwork);

    f.network->set(true);
    f.run();
    EXPECT_EQ(job().phase, Phase::downloading);
    // The second call is the recogniser's new attempt, so the translator did not reach the
    // installer while offline.
    EXPECT_EQ(f.installer->calls.size(), 2u);
}

TEST_F(HubWorker, ACancelledWorkerLeavesASucceededJobToItsCanceller) {
    f.lastCall()->succeed();
    // The loop is not drained between the two calls: the install has succeeded, but the worker has
    // not seen it when the pause cancels it. The pause must win, or the job would vanish from the
    // queue after the user paused it.
    hub->pause(recogniser().name());
    f.run();
    ASSERT_TRUE(hub->job(recogniser().name()));
    EXPECT_EQ(job().phase, Phase::paused);
    EXPECT_EQ(f.lastCall()->model, translator());
}

TEST_F(HubWorker, ProgressIsAppliedAtMostFiveTimesASecondExceptForAPhaseSwitch) {
    // Kept so that reports can still be sent through it after its attempt has ended.
    auto first = f.lastCall();
    auto report = [&](std::int64_t completed, bool verifying) {
        first->progress({completed, 100, verifying});
        f.run();
        return std::pair(job().completed, job().phase);
    };
    EXPECT_EQ(report(10, false), std::pair(std::int64_t{10}, Phase::downloading));
    f.advance(0.1);
    EXPECT_EQ(report(20, false), std::pair(std::int64_t{10}, Phase::downloading)); // too soon
    EXPECT_EQ(report(30, true), std::pair(std::int64_t{30}, Phase::verifying));    // the phase switches at once
    // At 0.2 s the limit of five a second is met again; leaving verifying is also a phase switch.
    f.advance(0.2);
    EXPECT_EQ(report(40, false), std::pair(std::int64_t{40}, Phase::downloading));
    // Progress is never written to the file.
    EXPECT_EQ(decodeQueue(f.queueFile())[0].completed, 0);

    // Reports of an earlier attempt, and reports while the job is retrying, are dropped.
    first->fail(connectionLost());
    f.run();
    // The job is in retrying now, so completed must stay at 40.
    first->progress({50, 100, false});
    f.run();
    EXPECT_EQ(job().completed, 40);
    f.advance(2);
    auto second = f.lastCall();
    ASSERT_NE(second, first);
    // A newer attempt is running, and a late report from the old one must not overwrite its
    // figures.
    first->progress({60, 100, false});
    f.run();
    EXPECT_EQ(job().completed, 40);
    second->progress({70, 100, false});
    f.run();
    EXPECT_EQ(job().completed, 70);
}

// The queue file is failed at the start of an attempt: the job fails in memory and nothing runs.
TEST(HubWorkerWrite, AnAttemptThatCannotWriteTheQueueFailsItsJob) {
    HubFixture f("hub-write");
    // A folder where the file should be: the new file cannot replace it.
    fs::create_directories(f.root / "queue.json" / "occupied");
    auto hub = f.makeHub({HubJob::queuedFor(recogniser().name())});
    hub->startNextJob();
    f.run();
    EXPECT_EQ(f.job(recogniser().name()).phase, Phase::failed);
    EXPECT_EQ(hub->failure(), "posix (21)");
    EXPECT_TRUE(f.installer->calls.empty());
}

// An installer that throws before its work starts fails the job like any other failure.
TEST(HubWorkerInstaller, AnInstallerThatThrowsAtOnceFailsTheJobAndTheQueueMovesOn) {
    HubFixture f("hub-throw");
    ModelHub::Options options;
    options.root = f.root;
    options.main = f.loop;
    options.background = f.loop;
    options.clocks = tavik::platform::Clocks::single(f.clock);
    options.install = [](LocalModel model, fs::path, ModelProgressHandler) -> Async<void> {
        // Error 13 is EACCES. It is thrown before an Async exists, so the worker must guard the
        // call as well as the wait.
        if (model == recogniser()) throw std::system_error(EACCES, std::generic_category(), "open");
        return installedAtOnce();
    };
    options.jobs = {HubJob::queuedFor(recogniser().name()), HubJob::queuedFor(translator().name())};
    auto hub = ModelHub::make(std::move(options));
    hub->startNextJob();
    f.run();
    EXPECT_EQ(hub->job(recogniser().name())->phase, Phase::failed);
    EXPECT_EQ(hub->job(recogniser().name())->detail, "posix (13)");
    // The translator's install ended at once and its job left the queue, which shows the worker
    // survived the exception.
    EXPECT_FALSE(hub->job(translator().name()));
    EXPECT_FALSE(hub->activeID());
}
