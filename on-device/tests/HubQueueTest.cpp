/*
 * Runs a ModelHub by hand and checks its download queue in three places: the jobs in memory, the
 * text of queue.json and the calls that reach the installer. A test seeds jobs through
 * HubFixture::makeHub or enqueue, drains the loop so the worker can act, and ends an install
 * through the recorded call. The hub's asynchronous work runs on that loop, so an expectation
 * about it holds only after a drain. makeHub drains once itself, which means a seeded queue may
 * already be downloading before startNextJob is called. Several tests delete queue.json first, so
 * that its return proves a write.
 */
#include <gtest/gtest.h>

#include "Download/ModelStore.hpp"
#include "Foundation/ServiceError.hpp"
#include "HubTestSupport.hpp"
#include "Records/Json.hpp"

using namespace TavikOnDevice;
using namespace TavikOnDevice::testing;
using Phase = HubJob::Phase;

namespace {

// queuedFor leaves completed and total at 0 and retryAt and detail absent, so a test sets only the
// members it needs.
HubJob jobOf(std::string id, Phase phase, std::int64_t attempt = 0) {
    HubJob job = HubJob::queuedFor(std::move(id));
    job.phase = phase;
    job.attempt = attempt;
    return job;
}

} // namespace

TEST(HubQueueFile, WritesCompactJobsAndLeavesOutAbsentMembers) {
    HubJob full = jobOf("a", Phase::retrying, 2);
    full.completed = 5;
    full.total = 9;
    // The file stores retryAt as seconds after 978307200, so this instant is written as 12.5.
    full.retryAt = Instant::fromSeconds(978307200.0 + 12.5);
    full.detail = "http(503, Optional(120.0))";
    EXPECT_EQ(encodeQueue({}), "[]");
    EXPECT_EQ(encodeQueue({HubJob::queuedFor("x"), full}),
              "[{\"id\":\"x\",\"phase\":\"queued\",\"completed\":0,\"total\":0,\"attempt\":0},"
              "{\"id\":\"a\",\"phase\":\"retrying\",\"completed\":5,\"total\":9,\"attempt\":2,\"retryAt\":12.5,"
              "\"detail\":\"http(503, Optional(120.0))\"}]");
    // Absent members must come back absent, not as zero or empty text, or the comparison of whole
    // jobs fails.
    EXPECT_EQ(decodeQueue(encodeQueue({HubJob::queuedFor("x"), full})), (std::vector<HubJob>{HubJob::queuedFor("x"), full}));
    for (Phase phase : {Phase::queued, Phase::downloading, Phase::verifying, Phase::paused, Phase::waitingNetwork,
                        Phase::retrying, Phase::failed})
        EXPECT_EQ(hubJobPhase(rawValue(phase)), phase);
}

TEST(HubQueueFile, ReadingIsStrict) {
    struct Case {
        const char* text;
        bool valid;
    };
    // The two valid rows show what is tolerated: members in another order, completed above total
    // (3 of 2), absent retryAt and detail, and a retryAt before the reference date.
    const Case cases[] = {
        {R"([{"attempt":1,"total":2,"completed":3,"phase":"paused","id":"m"}])", true},
        {R"([{"id":"m","phase":"paused","completed":3,"total":2,"attempt":1,"retryAt":-3.25,"detail":"x"}])", true},
        {R"([{"id":"m","phase":"paused","completed":3,"total":2}])", false},                 // no attempt
        {R"([{"id":"m","phase":"sleeping","completed":3,"total":2,"attempt":1}])", false},   // unknown phase
        {R"([{"id":"m","phase":"Paused","completed":3,"total":2,"attempt":1}])", false},     // raw values are exact
        {R"([{"id":"m","phase":"paused","completed":3.5,"total":2,"attempt":1}])", false},   // not an integer
        {R"([{"id":7,"phase":"paused","completed":3,"total":2,"attempt":1}])", false},
        {R"([{"id":"m","phase":"paused","completed":3,"total":2,"attempt":1,"retryAt":"soon"}])", false},
        {R"({"id":"m"})", false},
        {R"([{"id":"m","phase":"paused","completed":3,"total":2,"attempt":1}] x)", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // decodeQueue rejects the whole text for one bad entry. restoreQueue, tested further down,
        // is the lenient way in and drops just the entry.
        if (c.valid) EXPECT_NO_THROW(decodeQueue(c.text));
        else EXPECT_THROW(decodeQueue(c.text), TavikServices::JsonError);
    }
    // A negative retryAt counts back from the reference date, here by 3.25 s.
    EXPECT_EQ(decodeQueue(cases[1].text)[0].retryAt, Instant::fromSeconds(978307200.0 - 3.25));
}

TEST(HubQueue, PersistCreatesNothingForAnEmptyQueueWithoutARoot) {
    HubFixture f;
    auto hub = f.makeHub();
    // With nothing to save and no folder to save in, persist reports success and leaves the disk
    // alone.
    EXPECT_TRUE(hub->persist());
    EXPECT_FALSE(fs::exists(f.root));
    // Once the root exists the same empty queue is written, because an older file there could
    // still list jobs.
    fs::create_directories(f.root);
    EXPECT_TRUE(hub->persist());
    EXPECT_EQ(f.queueFile(), "[]");
}

TEST(HubQueue, TwoQueuedModelsInstallOneAtATimeAndTheFileFollowsEachOperation) {
    HubFixture f;
    auto hub = f.makeHub();
    int notices = 0;
    hub->observe([&] { ++notices; });

    // Both jobs are queued before the loop runs, so the single call below shows that the worker
    // takes the first and holds the second back.
    hub->enqueue(recogniser(), false);
    hub->enqueue(translator(), false);
    f.run();
    ASSERT_EQ(f.installer->calls.size(), 1u);
    EXPECT_EQ(f.lastCall()->model, recogniser());
    EXPECT_EQ(hub->activeID(), recogniser().name());
    EXPECT_GT(notices, 0);
    // The running job is already saved as downloading, with its figures still 0 because no
    // progress has been reported.
    EXPECT_EQ(f.queueFile(), "[{\"id\":\"nemotron-3.5\",\"phase\":\"downloading\",\"completed\":0,\"total\":0,\"attempt\":0},"
                             "{\"id\":\"hy-mt2-1.8b-8bit\",\"phase\":\"queued\",\"completed\":0,\"total\":0,\"attempt\":0}]");

    // The three values are the completed amount, the total and whether the model is being
    // verified.
    f.lastCall()->progress({40, 100, false});
    f.run();
    EXPECT_EQ(f.job(recogniser().name()).completed, 40);
    // The fake installer puts nothing on disk. The marker is written here, before the call
    // succeeds, so that the scan after the install finds the model and owned() lists it.
    ModelStore(f.root).writeMarker(recogniser(), std::string(40, 'a'));
    f.lastCall()->succeed();
    f.run();
    ASSERT_EQ(f.installer->calls.size(), 2u);
    EXPECT_EQ(f.lastCall()->model, translator());
    // A finished job leaves the queue altogether; there is no phase for done.
    EXPECT_EQ(f.queueFile(), "[{\"id\":\"hy-mt2-1.8b-8bit\",\"phase\":\"downloading\",\"completed\":0,\"total\":0,\"attempt\":0}]");
    EXPECT_TRUE(hub->owned().count(recogniser().name()));
    EXPECT_FALSE(hub->refreshing());

    // No marker is written for this model, and its job still leaves the queue: success of the call
    // is what counts.
    f.lastCall()->succeed();
    f.run();
    EXPECT_EQ(f.queueFile(), "[]");
    EXPECT_FALSE(hub->activeID());
}

TEST(HubQueue, EnqueueRulesForInstalledAndExistingJobs) {
    HubFixture f;
    // Each member that enqueue might reset or keep gets a value other than its default, so that
    // either outcome shows.
    HubJob paused = jobOf(translator().name(), Phase::paused, 3);
    paused.detail = "storage";
    paused.completed = 7;
    paused.total = 10;
    paused.retryAt = hubTestStart();
    // The network is reachable from the start, yet the seeded waitingNetwork job is not picked up,
    // and it does not block the translator behind it.
    auto hub = f.makeHub({jobOf(recogniser().name(), Phase::waitingNetwork), paused});

    // A job that waits keeps its phase.
    hub->enqueue(recogniser(), false);
    f.run();
    EXPECT_EQ(f.job(recogniser().name()).phase, Phase::waitingNetwork);
    EXPECT_TRUE(f.installer->calls.empty());

    // A paused job is queued again from attempt 0 without its detail, keeping its figures.
    hub->enqueue(translator(), false);
    f.run();
    // Comparing the whole job also proves that completed stays 7 and total stays 10.
    HubJob expected = paused;
    expected.phase = Phase::downloading;
    expected.attempt = 0;
    expected.detail.reset();
    expected.retryAt.reset();
    EXPECT_EQ(f.job(translator().name()), expected);

    // An installed model is skipped unless reinstalled; the queue is written either way.
    ModelStore store(f.root);
    // The snapshot folder is named after the revision, or after forty b characters when the
    // revision is just "main".
    const std::string sha = identifier().revision == "main" ? std::string(40, 'b') : identifier().revision;
    fs::path snapshot = store.repositoryFolder(identifier()) / "snapshots" / sha;
    // For refresh to count the model as installed, this builds a snapshot holding the required
    // files, with the main reference and the marker both naming the same revision.
    fs::create_directories(snapshot);
    for (const std::string& file : identifier().requiredFiles()) std::ofstream(snapshot / file) << "x";
    writeAtomically(store.mainRef(identifier()), sha);
    store.writeMarker(identifier(), sha);
    // The scan must end before enqueue is tried, since installed() is filled from its result.
    f.start(&ModelHub::refresh, std::optional<fs::path>());
    ASSERT_TRUE(hub->installed().count(identifier().name()));
    fs::remove(f.root / "queue.json");
    // The loop is not drained before the checks, so the file that reappears was written inside
    // enqueue itself.
    hub->enqueue(identifier(), false);
    EXPECT_FALSE(hub->job(identifier().name()));
    EXPECT_TRUE(fs::exists(f.root / "queue.json"));
    // The translator is still downloading, so the reinstall stays queued behind it.
    hub->enqueue(identifier(), true);
    EXPECT_EQ(f.job(identifier().name()).phase, Phase::queued);
}

// A job nothing can install is failed, so the jobs behind it still run.
TEST(HubQueue, AQueuedJobWithoutACatalogModelFailsAndIsSkipped) {
    HubFixture f;
    // The two jobs that cannot be installed stand in front, so the third starts only if the worker
    // passes over both.
    auto hub = f.makeHub({jobOf("retired-model", Phase::queued), jobOf(recogniser().repository(), Phase::queued),
                          jobOf(recogniser().name(), Phase::queued)});
    hub->startNextJob();
    f.run();
    EXPECT_EQ(f.job("retired-model").phase, Phase::failed);
    EXPECT_EQ(f.job("retired-model").detail, "model_unknown");
    // A repository id is not a model name.
    EXPECT_EQ(f.job(recogniser().repository()).phase, Phase::failed);
    // One call in total: the failed jobs did not reach the installer.
    ASSERT_EQ(f.installer->calls.size(), 1u);
    EXPECT_EQ(f.job(recogniser().name()).phase, Phase::downloading);
}

// Without the network only the first queued job waits; it and the others go on when it returns.
TEST(HubQueue, AJobWaitingForTheNetworkGoesOnWhenTheNetworkReturns) {
    HubFixture f;
    // The network goes down before the hub is made, so the hub does not see it as usable even for
    // a moment.
    f.network->set(false);
    auto hub = f.makeHub({jobOf(recogniser().name(), Phase::queued), jobOf(translator().name(), Phase::queued)});
    EXPECT_FALSE(hub->networkAvailable());
    // Offline, a seeded queue is not begun by itself and its jobs stay queued. This explicit call
    // makes the worker try the first one, which then turns to waitingNetwork.
    hub->startNextJob();
    f.run();
    EXPECT_EQ(f.job(recogniser().name()).phase, Phase::waitingNetwork);
    EXPECT_EQ(f.job(translator().name()).phase, Phase::queued);
    EXPECT_TRUE(f.installer->calls.empty());

    f.network->set(true);
    f.run();
    ASSERT_EQ(f.installer->calls.size(), 1u);
    EXPECT_EQ(f.job(recogniser().name()).phase, Phase::downloading);
    // The change of phase is saved as well, not just made in memory.
    EXPECT_EQ(f.queueFile().find("waitingNetwork"), std::string::npos);
}

// A model that names no repository (the identifier without its settings) is never queued.
TEST(HubQueue, AModelWithoutARepositoryIsNotQueued) {
    HubFixture f;
    auto hub = f.makeHub();
    // Both settings are absent, which leaves the model without a repository to download from.
    hub->enqueue(LocalModel::languageIdentifier(std::nullopt, std::nullopt), false);
    f.run();
    EXPECT_TRUE(hub->jobs().empty());
    EXPECT_TRUE(f.installer->calls.empty());
}

// The queue a hub starts from goes on by itself once the network has first been heard from.
TEST(HubQueue, TheStartingQueueGoesOnAfterTheFirstWordOfTheNetwork) {
    for (bool reachable : {true, false}) {
        SCOPED_TRACE(reachable);
        HubFixture f;
        f.network->set(reachable);
        auto hub = f.makeHub({jobOf(recogniser().name(), Phase::queued), jobOf(translator().name(), Phase::queued)});
        // startNextJob is not called in this test; the drain inside makeHub is enough to start the
        // first job when the network is reachable.
        EXPECT_EQ(f.installer->calls.size(), reachable ? 1u : 0u);
        EXPECT_EQ(f.job(recogniser().name()).phase, reachable ? Phase::downloading : Phase::queued);
        EXPECT_EQ(f.job(translator().name()).phase, Phase::queued);
        if (!reachable) {
            f.network->set(true);
            f.run();
            EXPECT_EQ(f.installer->calls.size(), 1u);
        }
    }
    // Without a reachability source the network always counts as usable.
    HubFixture f;
    // This must come before makeHub, which copies the pointer into the hub's options.
    f.network = nullptr;
    f.makeHub({jobOf(recogniser().name(), Phase::queued)});
    EXPECT_EQ(f.installer->calls.size(), 1u);
}

TEST(HubQueue, PauseAndResume) {
    HubFixture f;
    auto hub = f.makeHub({jobOf(recogniser().name(), Phase::queued), jobOf(translator().name(), Phase::queued),
                          jobOf(identifier().name(), Phase::queued)});
    hub->startNextJob();
    f.run();
    // Keep the first call, because lastCall() moves on once the next install starts.
    auto first = f.lastCall();

    // Pausing a queued job leaves the running one alone.
    hub->pause(identifier().name());
    f.run();
    EXPECT_FALSE(first->cancelled);
    EXPECT_EQ(f.job(identifier().name()).phase, Phase::paused);

    // Pausing the running job cancels it, keeps it paused, and the next queued job starts.
    hub->pause(recogniser().name());
    f.run();
    // The flag is set by the fake installer's cancellation handler, so it shows that the
    // cancellation reached the install and not just the queue.
    EXPECT_TRUE(first->cancelled);
    EXPECT_EQ(f.job(recogniser().name()).phase, Phase::paused);
    ASSERT_EQ(f.installer->calls.size(), 2u);
    // The identifier was paused above, which leaves the translator as the one job still queued.
    EXPECT_EQ(f.lastCall()->model, translator());

    // Resume queues it from attempt 0; it waits for the running job.
    hub->resume(recogniser().name());
    f.run();
    EXPECT_EQ(f.job(recogniser().name()).phase, Phase::queued);
    EXPECT_EQ(f.installer->calls.size(), 2u);
    // Unknown ids are ignored: neither call adds a job, and the count stays 3.
    hub->pause("no-such-job");
    hub->resume("no-such-job");
    EXPECT_EQ(hub->jobs().size(), 3u);
}

TEST(HubQueue, RemovingTheRunningJobDiscardsItsTransferAfterTheWorkerEnded) {
    HubFixture f;
    auto hub = f.makeHub({jobOf(recogniser().name(), Phase::queued), jobOf(translator().name(), Phase::queued)});
    hub->startNextJob();
    f.run();
    ModelStore store(f.root);
    fs::create_directories(store.transferFolder(recogniser()));
    // A half-finished download gives the discard something to delete.
    std::ofstream(store.transferFolder(recogniser()) / "partial.download") << "half";

    // spawn is used in place of f.start, which would drain the loop and finish the removal before
    // the second one could overlap it.
    auto first = TavikServices::spawn(f.loop, hub, &ModelHub::removeJob, recogniser().name(), true);
    // A second removal of the same id while the first runs returns at once; so does an enqueue.
    auto second = TavikServices::spawn(f.loop, hub, &ModelHub::removeJob, recogniser().name(), true);
    // Two single turns let the second removal return while the first still waits for the cancelled
    // worker to end.
    f.loop->runOne();
    f.loop->runOne();
    EXPECT_TRUE(second.isDone());
    EXPECT_FALSE(first.isDone());
    // Accepting the job now could start a new download in the folder that the first removal is
    // about to delete.
    hub->enqueue(recogniser(), false);
    EXPECT_FALSE(hub->job(recogniser().name()));
    f.run();
    EXPECT_TRUE(first.isDone());
    // The folder goes only once the worker has ended, so a running install cannot write into it
    // during the deletion.
    EXPECT_FALSE(fs::exists(store.transferFolder(recogniser())));
    EXPECT_EQ(f.job(translator().name()).phase, Phase::downloading);
    EXPECT_EQ(f.queueFile(), "[{\"id\":\"hy-mt2-1.8b-8bit\",\"phase\":\"downloading\",\"completed\":0,\"total\":0,\"attempt\":0}]");
    EXPECT_FALSE(hub->failure());

    // Removing an id without a job still writes the queue.
    fs::remove(f.root / "queue.json");
    // The file was deleted just before, so its return can come only from this removal.
    f.start(&ModelHub::removeJob, std::string("no-such-job"), true);
    EXPECT_TRUE(fs::exists(f.root / "queue.json"));
}

TEST(HubQueue, StopWritesRunningJobsAsQueuedAndEndsTheWorker) {
    HubFixture f;
    auto hub = f.makeHub({jobOf(recogniser().name(), Phase::queued), jobOf(translator().name(), Phase::waitingNetwork)});
    hub->startNextJob();
    f.run();
    // A lost connection puts the job into retrying, which leaves one timer pending for stop to
    // clean up.
    f.lastCall()->fail(TavikServices::ServiceError("http_connection", "gone"));
    f.run();
    ASSERT_EQ(f.job(recogniser().name()).phase, Phase::retrying);
    EXPECT_EQ(f.clock->pendingTimers(), 1u);

    // The job is between attempts here, so stop has to end a wait on the clock and not an install.
    auto stopping = f.start(&ModelHub::stop);
    EXPECT_TRUE(stopping.isDone());
    EXPECT_EQ(f.clock->pendingTimers(), 0u);
    EXPECT_TRUE(f.network->cancelled());
    EXPECT_FALSE(hub->activeID());
    // A job in retrying has no worker once the hub stops, so it is saved as queued. The
    // waitingNetwork job keeps its phase in the file, and restoreQueue turns it into queued at the
    // next start.
    EXPECT_EQ(decodeQueue(f.queueFile())[0].phase, Phase::queued);
    EXPECT_EQ(decodeQueue(f.queueFile())[1].phase, Phase::waitingNetwork);

    // After stop nothing starts and enqueue writes nothing.
    fs::remove(f.root / "queue.json");
    hub->enqueue(identifier(), true);
    hub->startNextJob();
    f.run();
    EXPECT_FALSE(fs::exists(f.root / "queue.json"));
    EXPECT_EQ(f.installer->calls.size(), 1u);
}

TEST(HubQueue, AQueueThatCannotBeWrittenStartsNothing) {
    HubFixture f;
    fs::create_directories(f.base);
    // A plain file at the root path makes it impossible to create queue.json below it.
    std::ofstream(f.root) << "a file where the model root should be";
    auto hub = f.makeHub();
    hub->enqueue(recogniser(), false);
    f.run();
    ASSERT_TRUE(hub->failure());
    // rfind with position 0 is a test for a prefix. The error number after it is left open.
    EXPECT_EQ(hub->failure()->rfind("posix (", 0), 0u) << *hub->failure();
    // The job stays in memory as queued, but it is not started, since a restart would know nothing
    // of it.
    EXPECT_EQ(f.job(recogniser().name()).phase, Phase::queued);
    EXPECT_TRUE(f.installer->calls.empty());
}

TEST(HubQueue, ARestoredQueueHasNoRunningJobs) {
    HubFixture f;
    fs::create_directories(f.root);
    HubJob retrying = jobOf("b", Phase::retrying, 2);
    retrying.retryAt = hubTestStart();
    // The file is written directly, without a hub, as if a process had ended with these phases on
    // disk.
    writeAtomically(f.root / "queue.json", encodeQueue({jobOf("a", Phase::downloading), retrying, jobOf("c", Phase::paused),
                                                        jobOf("d", Phase::waitingNetwork), jobOf("e", Phase::failed)}));
    auto restored = ModelHub::restoreQueue(f.root).jobs;
    ASSERT_EQ(restored.size(), 5u);
    EXPECT_EQ(restored[0].phase, Phase::queued);
    EXPECT_EQ(restored[1].phase, Phase::queued);
    // The attempt count survives the restart, so restarting does not grant a failing job a fresh
    // set of retries.
    EXPECT_EQ(restored[1].attempt, 2);
    EXPECT_EQ(restored[2].phase, Phase::paused);
    // The network it waited for was the last process's; the worker asks again.
    EXPECT_EQ(restored[3].phase, Phase::queued);
    EXPECT_EQ(restored[4].phase, Phase::failed);

    // A missing file means an empty queue and is not reported as a loss.
    EXPECT_TRUE(ModelHub::restoreQueue(f.base / "nowhere").jobs.empty());
    EXPECT_TRUE(ModelHub::restoreQueue(f.base / "nowhere").dropped.empty());
}

// One entry that cannot be read costs only that entry, and the hub says which it dropped.
TEST(HubQueue, ARestoredQueueKeepsTheEntriesItCanRead) {
    struct Case {
        const char* text;
        std::vector<std::string> kept;
        std::vector<std::string> dropped;
    };
    const std::string a = R"({"id":"a","phase":"paused","completed":0,"total":0,"attempt":0})";
    const std::string b = R"({"id":"b","phase":"queued","completed":1,"total":2,"attempt":0})";
    const std::string noAttempt = R"({"id":"c","phase":"paused","completed":0,"total":0})";
    // In order: a bad entry between two good ones, a number and a repeated id, an object in place
    // of the array, and an array followed by stray text. The cases point into these strings, so
    // the strings must outlive them.
    const std::string texts[] = {"[" + a + "," + noAttempt + "," + b + "]", "[" + a + ",7," + a + "]", "{}", "[" + a + "] x"};
    // The number in brackets is the entry's position in the file, counted from 0. Of two jobs with
    // the same id the first is kept, so the second "a" is dropped as [2].
    const Case cases[] = {
        {texts[0].c_str(), {"a", "b"}, {"[1]: queue job: missing key \"attempt\""}},
        {texts[1].c_str(), {"a"}, {"[1]: queue job: expected an object", "[2]: another job of \"a\""}},
        {texts[2].c_str(), {}, {"queue: expected an array"}},
        {texts[3].c_str(), {}, {"*"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        HubFixture f;
        fs::create_directories(f.root);
        writeAtomically(f.root / "queue.json", c.text);
        RecoveredQueue restored = ModelHub::restoreQueue(f.root);
        std::vector<std::string> kept;
        for (const HubJob& job : restored.jobs) kept.push_back(job.id);
        EXPECT_EQ(kept, c.kept);
        ASSERT_EQ(restored.dropped.size(), c.dropped.size());
        // An asterisk asks for exactly one message, whatever its wording.
        if (c.dropped[0] != "*") {
            EXPECT_EQ(restored.dropped, c.dropped);
        }
    }
    RecoveredQueue partial = ModelHub::restoreQueue(fs::path("/nonexistent"));
    // No dropped entries means no failure to show; otherwise the messages are joined with "; "
    // behind one prefix.
    EXPECT_EQ(ModelHub::restoreFailure(partial), std::nullopt);
    partial.dropped = {"[1]: x", "[2]: y"};
    EXPECT_EQ(ModelHub::restoreFailure(partial), "Dropped from queue.json: [1]: x; [2]: y");
}

// Overlapping refreshes: only the latest publishes, and the hub shows it is refreshing until then.
TEST(HubRefresh, TheLatestRequestWinsWhateverOrderTheScansEndIn) {
    HubFixture f;
    // Set before makeHub, so that scans go to an executor of their own and each one ends only when
    // the test calls runOne.
    f.background = std::make_shared<tavik::platform::ManualExecutor>();
    auto hub = f.makeHub();
    ModelStore store(f.root);
    auto first = TavikServices::spawn(f.loop, hub, &ModelHub::refresh, std::optional<fs::path>());
    f.run();
    EXPECT_TRUE(hub->refreshing());
    // This request comes while the first scan is still waiting, which makes the first one out of
    // date.
    auto second = TavikServices::spawn(f.loop, hub, &ModelHub::refresh, std::optional<fs::path>(f.base / "other"));
    f.run();

    store.writeMarker(recogniser(), std::string(40, 'a'));
    f.background->runOne(); // the first scan sees the marker
    f.run();
    EXPECT_TRUE(first.isDone());
    EXPECT_TRUE(hub->refreshing());
    // The first scan did see the marker, but its result is thrown away because a newer request
    // exists.
    EXPECT_TRUE(hub->owned().empty());

    // Swapping the markers gives the two scans different results, so the translator in owned() can
    // only come from the second.
    fs::remove(store.marker(recogniser()));
    store.writeMarker(translator(), std::string(40, 'a'));
    f.background->runOne();
    f.run();
    EXPECT_TRUE(second.isDone());
    EXPECT_FALSE(hub->refreshing());
    EXPECT_EQ(hub->owned(), std::set<std::string>{translator().name()});
    EXPECT_GT(hub->sizes().count(translator().name()), 0u);
}

// The job is gone before the discard runs; a discard that fails says why and touches nothing.
TEST(HubQueue, AFailedDiscardIsTheHubsFailure) {
    HubFixture f;
    // A paused job has no worker, so the removal goes straight to the discard.
    auto hub = f.makeHub({jobOf(recogniser().name(), Phase::paused)});
    ModelStore store(f.root);
    fs::create_directories(f.base / "elsewhere");
    std::ofstream(f.base / "elsewhere" / "keep") << "not ours";
    fs::create_directories(store.transfers());
    // The transfer folder is a link that leads out of the store. Deleting through it would remove
    // files the hub does not own, so the discard must refuse with "ownership".
    fs::create_directory_symlink(f.base / "elsewhere", store.transferFolder(recogniser()));
    f.start(&ModelHub::removeJob, recogniser().name(), true);
    EXPECT_EQ(hub->failure(), "ownership");
    EXPECT_TRUE(hub->jobs().empty());
    EXPECT_EQ(f.queueFile(), "[]");
    EXPECT_TRUE(fs::exists(f.base / "elsewhere" / "keep"));
}
