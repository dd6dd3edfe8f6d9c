/*
 * Drives SettingsSources through its refresh with both executors under the test's control.
 * bumpGeneration() queues a refresh, a run of the manual main loop carries it to the device read,
 * HeldExecutor runs that read on demand, and another run of the main loop delivers the result. The
 * fixture scripts the answers of the reads and counts them, so the tests can check order, failures
 * and dropped results.
 */
#include "SettingsSources.hpp"

#include <deque>

#include <gtest/gtest.h>

namespace TavikDesktop {
namespace {

// Holds posted work until the test runs one item of its choice, so reads can finish out of order.
class HeldExecutor final : public tavik::platform::Executor {
public:
    void post(tavik::platform::Work work) override { work_.push_back(std::move(work)); }
    bool runningInThisThread() const override { return running_; }
    std::size_t pending() const { return work_.size(); }
    void run(std::size_t index) {
        // Taken out of the queue before it runs, so work that posts more work cannot disturb the
        // item being run. Later items move down one index.
        tavik::platform::Work work = std::move(work_.at(index));
        work_.erase(work_.begin() + static_cast<std::ptrdiff_t>(index));
        // Makes runningInThisThread() true just while the work runs, as it would be on a real
        // background thread.
        running_ = true;
        work();
        running_ = false;
    }

private:
    std::deque<tavik::platform::Work> work_;
    bool running_ = false;
};

struct SourcesFixture {
    std::shared_ptr<tavik::platform::ManualMainLoop> main = std::make_shared<tavik::platform::ManualMainLoop>();
    std::shared_ptr<HeldExecutor> background = std::make_shared<HeldExecutor>();
    std::vector<std::vector<AudioInputDevice>> reads; // answered in call order; empty: the list fails
    std::size_t calls = 0;
    int authorizations = 0;
    std::shared_ptr<SettingsSources> sources;

    // The callbacks capture this, so a fixture must stay where it was built for as long as its
    // sources may call them.
    SourcesFixture() {
        SettingsSources::Environment environment;
        environment.main = main;
        environment.running = [] {
            return std::vector<DesktopApplications::RunningApplication>{{"/usr/bin/player", std::string("Player"), std::nullopt},
                                                                        {"/opt/tavik", std::string("Tavik"), std::nullopt}};
        };
        environment.own = "/opt/tavik";
        environment.inputs = [this] {
            // The call is counted before the answer is judged, so a failing read uses up its entry
            // too. One read more than scripted makes at() throw.
            const std::vector<AudioInputDevice> answer = reads.at(calls++);
            if (answer.empty()) throw std::runtime_error("no server");
            return answer;
        };
        environment.background = background;
        environment.refreshAuthorization = [this] { ++authorizations; };
        sources = SettingsSources::make(environment);
    }
};

std::vector<std::string> uids(const std::vector<AudioInputDevice>& devices) {
    std::vector<std::string> out;
    for (const auto& device : devices) out.push_back(device.uid);
    return out;
}

TEST(SettingsSources, RefreshListsApplicationsAndReadsDevicesOffTheMainThread) {
    SourcesFixture f;
    // The second answer is empty, so the second read throws.
    f.reads = {{{1, "Built-in", "builtin"}}, {}};
    EXPECT_TRUE(f.sources->loading());

    f.sources->bumpGeneration();
    f.main->runUntilIdle();
    EXPECT_EQ(f.authorizations, 1);
    ASSERT_EQ(f.sources->applications().size(), 1u); // this program is never listed
    EXPECT_EQ(f.sources->applications()[0].name, "Player");
    EXPECT_EQ(f.calls, 0u); // the read waits for the background
    ASSERT_EQ(f.background->pending(), 1u);
    f.background->run(0);
    f.main->runUntilIdle();
    EXPECT_EQ(uids(f.sources->devices()), (std::vector<std::string>{"builtin"}));
    EXPECT_FALSE(f.sources->loading());
    EXPECT_FALSE(f.sources->error());

    // A failed read keeps the devices and names the failure without its details.
    f.sources->bumpGeneration();
    f.main->runUntilIdle();
    f.background->run(0);
    f.main->runUntilIdle();
    EXPECT_EQ(uids(f.sources->devices()), (std::vector<std::string>{"builtin"}));
    EXPECT_EQ(f.sources->error(), (DesktopIssue{"microphone_list"}));
    EXPECT_FALSE(f.sources->loading());
}

TEST(SettingsSources, ASupersededRefreshDropsItsLateResult) {
    SourcesFixture f;
    f.reads = {{{2, "New", "new"}}, {{1, "Old", "old"}}}; // in the order the reads run
    f.sources->bumpGeneration();
    f.main->runUntilIdle();
    f.sources->bumpGeneration();
    f.main->runUntilIdle();
    // The older read stays queued although a newer refresh has replaced its own. Run first, the
    // newer one at index 1 takes the first answer, "new".
    ASSERT_EQ(f.background->pending(), 2u);

    f.background->run(1); // the newer read ends first
    f.main->runUntilIdle();
    EXPECT_EQ(uids(f.sources->devices()), (std::vector<std::string>{"new"}));
    EXPECT_FALSE(f.sources->loading());
    f.background->run(0); // the older one still runs to its end, and is dropped
    f.main->runUntilIdle();
    EXPECT_EQ(f.calls, 2u);
    EXPECT_EQ(uids(f.sources->devices()), (std::vector<std::string>{"new"}));
}

TEST(SettingsSources, DevicesListedOnTheMainThreadForAnOpeningMenu) {
    SourcesFixture f;
    f.reads = {{{1, "Built-in", "builtin"}}, {}};
    // Neither the main loop nor the background is run in this test: the list must be read before
    // refreshDevices() returns.
    f.sources->refreshDevices();
    EXPECT_EQ(uids(f.sources->devices()), (std::vector<std::string>{"builtin"}));
    f.sources->refreshDevices();
    EXPECT_EQ(f.sources->error(), (DesktopIssue{"microphone_list"}));
    EXPECT_EQ(uids(f.sources->devices()), (std::vector<std::string>{"builtin"}));
}

} // namespace
} // namespace TavikDesktop
