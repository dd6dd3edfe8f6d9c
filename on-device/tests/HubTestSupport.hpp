/*
 * Puts time, network and installs in the hands of a test. HubFixture::makeHub builds a ModelHub on
 * the fixture's loop, clock, network and FakeInstaller and drains the loop. An install then
 * suspends in its InstallCall until the test calls succeed or fail, or until the hub cancels it.
 * Those calls only schedule work, so run() or advance() must follow before results are checked.
 * Set root, network and background before makeHub, which reads them once; jitter is read anew
 * whenever the hub asks.
 */
#pragma once

// A model hub on a hand-driven main loop and a virtual clock, with an installer whose calls the
// test finishes one by one.

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <unistd.h>
#include <vector>

#include "Async/Async.hpp"
#include "Hub/ModelHub.hpp"
#include "test_support/TemporaryFolder.hpp"

namespace TavikOnDevice::testing {

namespace fs = std::filesystem;
using TavikServices::Async;
using TavikServices::Continuation;
using TavikServices::LocalModel;
using tavik::platform::Instant;

// One call of the installer, waiting for the test.
struct InstallCall {
    LocalModel model;
    ModelProgressHandler progress;
    // Empty until install has suspended, so drain the loop before calling succeed or fail.
    std::optional<Continuation<void>> finish;
    bool cancelled = false;

    void succeed() { finish->resume(); }
    template <class E>
    void fail(E error) {
        finish->resumeThrowing(std::move(error));
    }
};

struct FakeInstaller {
    std::vector<std::shared_ptr<InstallCall>> calls;

    // Taking self by value keeps the installer alive in the coroutine frame while the install is
    // suspended.
    static Async<void> install(std::shared_ptr<FakeInstaller> self, LocalModel model, ModelProgressHandler progress) {
        auto call = std::make_shared<InstallCall>(InstallCall{std::move(model), std::move(progress), std::nullopt});
        // Recorded before suspending and not removed afterwards, so calls.size() counts the
        // installs started so far.
        self->calls.push_back(call);
        auto registrar = [call](Continuation<void> c) {
            call->finish.emplace(c);
            // A cancellation that came before this point found no continuation to resume. Without
            // this check the install would stay suspended for good.
            if (call->cancelled) c.resumeThrowing(TavikServices::TaskCancelled());
        };
        TavikServices::CancellationHandler onCancel([call] {
            call->cancelled = true;
            if (call->finish) call->finish->resumeThrowing(TavikServices::TaskCancelled());
        });
        co_await TavikServices::suspendWith<void>(registrar);
    }

    // The folder argument is ignored and nothing is written, so tests create markers themselves.
    static ModelInstaller of(const std::shared_ptr<FakeInstaller>& self) {
        return [self](LocalModel model, fs::path, ModelProgressHandler progress) {
            return install(self, std::move(model), std::move(progress));
        };
    }
};

// A file that cannot be opened reads as empty text.
inline std::string readText(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// 1,000 s after the queue file's reference date, so that "retryAt" reads as 1000 plus the delay.
inline Instant hubTestStart() { return Instant::fromSeconds(978307200.0 + 1000.0); }

class HubFixture {
public:
    explicit HubFixture(std::string name = "hub") : folder("tavik-" + name), base(folder.path()), root(base / "models") {}
    ~HubFixture() {
        // The hub goes first, then the work it left on the loop runs while the clock, network and
        // installer still exist.
        hub.reset();
        loop->runUntilIdle();
    }
    // The jitter callback holds this, so the fixture must stay at one address.
    HubFixture(const HubFixture&) = delete;
    HubFixture& operator=(const HubFixture&) = delete;

    // The jobs bypass restoreQueue, so their phases reach the hub as given.
    std::shared_ptr<ModelHub> makeHub(std::vector<HubJob> jobs = {}) {
        ModelHub::Options options;
        options.root = root;
        options.externalCache = base / "external";
        options.jobs = std::move(jobs);
        options.main = loop;
        options.background = background ? TavikServices::ExecutorRef(background) : TavikServices::ExecutorRef(loop);
        options.clocks = tavik::platform::Clocks::single(clock);
        options.install = FakeInstaller::of(installer);
        options.network = network;
        options.jitter = [this] { return jitter; };
        hub = ModelHub::make(std::move(options));
        run();
        return hub;
    }

    void run() { loop->runUntilIdle(); }
    // Moves the virtual clock by `seconds` and runs what became due.
    void advance(double seconds) {
        clock->advance(std::chrono::duration_cast<tavik::platform::Duration>(std::chrono::duration<double>(seconds)));
        run();
    }
    // The returned task may still be unfinished if it waits for something the test controls.
    template <class Method, class... Args>
    TavikServices::Task<void> start(Method method, Args... args) {
        auto task = TavikServices::spawn(loop, hub, method, args...);
        run();
        return task;
    }

    std::string queueFile() const { return readText(root / "queue.json"); }
    // Needs at least one started install.
    std::shared_ptr<InstallCall> lastCall() const { return installer->calls.back(); }
    const HubJob& job(const std::string& id) const { return *hub->job(id); }

    // Must stay ahead of base and root, which are initialised from it.
    tavik::test_support::TemporaryFolder folder;
    fs::path base;
    fs::path root;
    std::shared_ptr<tavik::platform::ManualMainLoop> loop = std::make_shared<tavik::platform::ManualMainLoop>();
    std::shared_ptr<tavik::platform::VirtualClock> clock = std::make_shared<tavik::platform::VirtualClock>(hubTestStart());
    std::shared_ptr<tavik::platform::FakeNetworkReachability> network =
        std::make_shared<tavik::platform::FakeNetworkReachability>(true);
    std::shared_ptr<FakeInstaller> installer = std::make_shared<FakeInstaller>();
    double jitter = 0.0;
    std::shared_ptr<tavik::platform::ManualExecutor> background; // the main loop when null
    std::shared_ptr<ModelHub> hub;
};

// The three are picked by catalog position, and the tests' literal queue texts depend on that
// order.
inline const LocalModel& recogniser() { return LocalModel::catalog()[0]; }
inline const LocalModel& translator() { return LocalModel::catalog()[1]; }
inline const LocalModel& identifier() { return LocalModel::catalog()[2]; }

} // namespace TavikOnDevice::testing
