// The hub with the real installation against the fake hosting service on 127.0.0.1.

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "Download/ModelStore.hpp"
#include "FakeModelHost.hpp"
#include "Hub/HubInstaller.hpp"
#include "HubTestSupport.hpp"
#include "Models/ModelRepository.hpp"

using namespace TavikOnDevice;
using namespace TavikOnDevice::testing;
using tavik::testing::FakeModelHost;
using tavik::testing::HostedFile;

namespace {

// The two commits differ so that a marker or snapshot folder written for the wrong model shows up
// in the checks.
const std::string kRecogniserSha = "1111111111111111111111111111111111111111";
const std::string kTranslatorSha = "2222222222222222222222222222222222222222";

// Every required file of `model`, the weights as a large file.
std::vector<HostedFile> filesOf(const LocalModel& model) {
    std::vector<HostedFile> files;
    for (const std::string& path : model.requiredFiles()) {
        bool weights = path.ends_with(".safetensors");
        // The model's name at the end gives each model's weights their own content and so their
        // own hash. It also puts their size just over 200,000 bytes, which the check of the hub's
        // sizes relies on.
        files.push_back({path, weights ? std::string(200'000, 'w') + model.name() : "{\"file\":\"" + path + "\"}", weights});
    }
    return files;
}

class HubInstall : public ::testing::Test {
protected:
    HubInstall() {
        // The repositories are in place before the hub exists, and the installer below is given
        // the host's address, with the port the host is listening on.
        host.addRepository(recogniser().repository(), kRecogniserSha, filesOf(recogniser()));
        host.addRepository(translator().repository(), kTranslatorSha, filesOf(translator()));
        ModelHub::Options options;
        options.root = f.root;
        options.main = f.loop;
        options.background = TavikServices::SerialExecutor::make();
        options.clocks = tavik::platform::Clocks::single(f.clock);
        options.install = hostedModelInstaller(ModelInstallation::Services::standard(*HostingAddress::parse(host.baseURL())));
        hub = ModelHub::make(std::move(options));
    }
    // `stop` runs on the main loop, and that loop turns only when this thread pumps it. Blocking
    // on the task would therefore never end, so it is pumped until done, while the host, the
    // fixture and the hub still exist.
    ~HubInstall() override {
        auto stopping = TavikServices::spawn(f.loop, hub, &ModelHub::stop);
        pumpUntil([&] { return stopping.isDone(); });
    }

    // Runs the main loop until `done`, noting each new text of queue.json as it is written.
    bool pumpUntil(const std::function<bool()>& done) {
        // The limit is real time, unlike the hub's clock: the transfers run on other threads and
        // over a real socket. A hang becomes a false result after 30 seconds.
        auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        // The queue file is read after every single loop item, so that a state replaced by the
        // next item is still noted. `done` is asked once the loop has nothing ready, and the short
        // sleep leaves time for the background work.
        while (std::chrono::steady_clock::now() < limit) {
            while (f.loop->runOne()) noteQueueFile();
            if (done()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return false;
    }
    void noteQueueFile() {
        std::string text = f.queueFile();
        // Only changes are kept: a text equal to the last one noted is skipped, and so is an empty
        // one. The same text may return later, after another.
        if (!text.empty() && (written.empty() || written.back() != text)) written.push_back(text);
    }
    // Where a model's requests to the host start and end in the host's log.
    std::pair<std::size_t, std::size_t> requestSpan(const LocalModel& model) {
        auto requests = host.requests();
        // With no request for the model the result is {size, 0}, a start after the end unless the
        // log is empty. With requests 0 to 4 for the first model and 5 to 8 for the second, the
        // spans are {0, 4} and {5, 8}.
        std::size_t first = requests.size(), last = 0;
        for (std::size_t i = 0; i < requests.size(); ++i) {
            if (requests[i].target.find(model.repository()) == std::string::npos) continue;
            first = std::min(first, i);
            last = i;
        }
        return {first, last};
    }

    // Members are destroyed in reverse order, so the hub goes before the fixture whose loop and
    // clock it uses, and before the host it downloads from.
    FakeModelHost host;
    HubFixture f{"hub-install"};
    std::shared_ptr<ModelHub> hub;
    std::vector<std::string> written;
};

std::string jobText(const LocalModel& model, const char* phase) {
    // Counts are zero in every phase, "downloading" included: the test expects the file to follow
    // the phase of a job, not the bytes it has fetched.
    return "{\"id\":\"" + model.name() + "\",\"phase\":\"" + phase + "\",\"completed\":0,\"total\":0,\"attempt\":0}";
}

} // namespace

TEST_F(HubInstall, TwoQueuedCatalogModelsInstallOneAtATimeAndTheFileFollowsEachOperation) {
    std::vector<HubJob::Phase> phases;
    auto observer = hub->observe([&] {
        // Told before the change: look once the loop item is over.
        f.loop->post([&] {
            // The job may have left the queue by the time the posted item runs, so the pointer is
            // checked.
            if (const HubJob* job = hub->job(recogniser().name())) phases.push_back(job->phase);
        });
    });
    hub->enqueue(recogniser(), false);
    // Noted at once, because no loop item lies between the two enqueue calls and the second one
    // rewrites the file.
    noteQueueFile();
    hub->enqueue(translator(), false);
    noteQueueFile();
    // An empty queue is not enough: the checks below read the installed models and their sizes, so
    // the test also waits for the active job and the refresh to end.
    ASSERT_TRUE(pumpUntil([&] { return hub->jobs().empty() && !hub->activeID() && !hub->refreshing(); }));

    // A finished job leaves the file in a step of its own, before the next one becomes
    // "downloading". No text ever shows two jobs downloading, and an empty queue is written as
    // "[]", not removed.
    EXPECT_EQ(written, (std::vector<std::string>{
                           "[" + jobText(recogniser(), "queued") + "]",
                           "[" + jobText(recogniser(), "queued") + "," + jobText(translator(), "queued") + "]",
                           "[" + jobText(recogniser(), "downloading") + "," + jobText(translator(), "queued") + "]",
                           "[" + jobText(translator(), "queued") + "]",
                           "[" + jobText(translator(), "downloading") + "]",
                           "[]",
                       }));
    // One at a time: every request for the second model follows the last one for the first.
    auto [firstStart, firstEnd] = requestSpan(recogniser());
    auto [secondStart, secondEnd] = requestSpan(translator());
    // The first model needs at least two requests, the record and a file, so its start lies
    // strictly before its end.
    EXPECT_LT(firstStart, firstEnd);
    EXPECT_LT(firstEnd, secondStart);
    EXPECT_LE(secondStart, secondEnd);
    // The installation's progress reached the job, verification included.
    EXPECT_NE(std::find(phases.begin(), phases.end(), HubJob::Phase::verifying), phases.end());

    // A second store over the same folder reads the markers from disk, independently of what the
    // hub holds in memory.
    ModelStore store(f.root);
    EXPECT_EQ(store.readMarker(recogniser()), kRecogniserSha);
    EXPECT_EQ(store.readMarker(translator()), kTranslatorSha);
    EXPECT_EQ(hub->owned(), (std::set<std::string>{recogniser().name(), translator().name()}));
    EXPECT_EQ(hub->installed().at(translator().name()), store.repositoryFolder(translator()) / "snapshots" / kTranslatorSha);
    // The weights alone are 200,000 bytes plus the model's name.
    EXPECT_GT(hub->sizes().at(recogniser().name()), 200'000);
    EXPECT_FALSE(hub->failure());
    hub->unobserve(observer);
}

// A service that keeps answering 503 is retried on the hub's clock, and gives up after five retries.
TEST_F(HubInstall, AServiceThatStaysUnavailableFailsTheJobAfterFiveRetries) {
    // Six faults: one for the first try and one for each of the five retries. With fewer, a later
    // try would get the true record and the job would not fail.
    host.script(std::string(FakeModelHost::kMetadata),
                std::vector<tavik::testing::Fault>(6, tavik::testing::Fault::reply(503)));
    hub->enqueue(recogniser(), false);
    std::vector<double> waits;
    for (int attempt = 1; attempt <= 5; ++attempt) {
        // Waits for each attempt number in turn, so that no wait goes unmeasured. The job stays
        // listed between tries, which is why it can be dereferenced here.
        ASSERT_TRUE(pumpUntil([&] { return hub->job(recogniser().name())->attempt == attempt; }));
        const HubJob& job = *hub->job(recogniser().name());
        ASSERT_EQ(job.phase, HubJob::Phase::retrying);
        // Measured against the hub's own clock before the clock is moved, so the result is the
        // delay the hub chose, not the time the test took.
        waits.push_back(std::chrono::duration<double>(*job.retryAt - f.clock->now()).count());
        // Jumps straight to the retry time, so waits that add up to at least 60 seconds cost
        // almost none in reality.
        f.clock->advanceTo(*f.clock->nextDeadline());
    }
    ASSERT_TRUE(pumpUntil([&] { return hub->job(recogniser().name())->phase == HubJob::Phase::failed; }));
    EXPECT_EQ(hub->job(recogniser().name())->detail, "http(503, nil)");
    // Each delay doubles from 2 up to 16; the fifth is 30, not 32, so it is capped. Up to half a
    // second on top is accepted, as in 4.3 for the second wait, but never a shorter delay.
    const double expected[] = {2, 4, 8, 16, 30};
    for (std::size_t i = 0; i < waits.size(); ++i) {
        EXPECT_GE(waits[i], expected[i]);
        EXPECT_LE(waits[i], expected[i] + 0.5);
    }
}

// A hub opened over the queue of a process that ended carries it on by itself, the job that waited
// for that process's network included.
TEST(HostedModelHub, CarriesOnTheQueueLeftUnderItsRootWithoutBeingAsked) {
    FakeModelHost host;
    host.addRepository(recogniser().repository(), kRecogniserSha, filesOf(recogniser()));
    host.addRepository(translator().repository(), kTranslatorSha, filesOf(translator()));
    HubFixture f("hub-hosted");
    fs::create_directories(f.root);
    // Both jobs are encoded as one list, and substr(1) below cuts off its "[" so that the
    // unreadable entry can go in front. The file then reads "[", the bad entry, the two jobs and
    // the list's own "]".
    HubJob queued = HubJob::queuedFor(recogniser().name());
    HubJob waiting = HubJob::queuedFor(translator().name());
    waiting.phase = HubJob::Phase::waitingNetwork;
    // An entry that cannot be read is dropped, and the hub says so.
    writeAtomically(f.root / "queue.json", "[{\"id\":\"gone\"}," + encodeQueue({queued, waiting}).substr(1));

    // The queue file has to be written before this call, since the hub takes up what it finds
    // under its root. Nothing is enqueued afterwards, so both installations come from the file.
    f.hub = makeHostedModelHub(f.root, f.base / "external", *HostingAddress::parse(host.baseURL()), f.loop, f.network);
    auto hub = f.hub;
    auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // Running out of time ends the loop without an error; the check of the empty queue after it
    // reports that case.
    while (!(hub->jobs().empty() && !hub->activeID()) && std::chrono::steady_clock::now() < limit) {
        f.run();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_TRUE(hub->jobs().empty());
    EXPECT_EQ(ModelStore(f.root).readMarker(recogniser()), kRecogniserSha);
    EXPECT_EQ(ModelStore(f.root).readMarker(translator()), kTranslatorSha);
    // [0] is the place of the bad entry in the file. It has an "id", so "phase" is the key
    // reported, and the two good jobs behind it are still installed.
    EXPECT_EQ(hub->failure(), "Dropped from queue.json: [0]: queue job: missing key \"phase\"");
    auto stopping = TavikServices::spawn(f.loop, hub, &ModelHub::stop);
    while (!stopping.isDone()) {
        f.run();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

// A model the hub installed is found where sessions look for models: the repository the session
// tool makes from the environment, and the one the desktop makes around its configured folder.
TEST(HostedModelHub, AnInstalledModelIsFoundWhereSessionsLook) {
    FakeModelHost host;
    host.addRepository(recogniser().repository(), kRecogniserSha, filesOf(recogniser()));
    HubFixture f("hub-found");
    // Both folders lie under the fixture's own base, so the test does not depend on models in the
    // user's real folders.
    const TavikServices::ModelRepository::Environment environment{{"XDG_DATA_HOME", (f.base / "data").string()},
                                                                   {"HF_HUB_CACHE", (f.base / "public").string()}};
    // The hub's root is derived from the same environment that the repository gets later. With a
    // root chosen by hand, the test would not show that the two sides agree.
    const fs::path root = TavikServices::ModelRepository::managedRoot(environment);
    f.hub = makeHostedModelHub(root, f.base / "external", *HostingAddress::parse(host.baseURL()), f.loop, f.network);
    auto hub = f.hub;
    hub->enqueue(recogniser(), false);
    auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!(hub->jobs().empty() && !hub->activeID()) && std::chrono::steady_clock::now() < limit) {
        f.run();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    const fs::path snapshot = ModelStore(root).repositoryFolder(recogniser()) / "snapshots" / kRecogniserSha;
    // The comparisons below concern paths, so the folder's existence is settled first.
    ASSERT_TRUE(fs::exists(snapshot));
    EXPECT_EQ(TavikServices::ModelRepository(environment).resolve(recogniser()), snapshot);
    // The test puts nothing into "configured": the model has to be found through the second
    // argument, the hub's root.
    EXPECT_EQ(TavikServices::ModelRepository::withInstalledModels(f.base / "configured", root).resolve(recogniser()), snapshot);
    // The loop is turned here until `stop` has finished, so the hub is at rest before the fixture
    // and the host go out of scope.
    auto stopping = TavikServices::spawn(f.loop, hub, &ModelHub::stop);
    while (!stopping.isDone()) {
        f.run();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}
