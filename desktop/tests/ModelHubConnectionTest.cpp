/*
 * Joins a model hub to the page's connection and checks both directions: commands pass through the
 * connection to the hub, and changes in the hub come back to an observer. Everything shares one
 * manual loop and a virtual clock, so the test decides when queued work runs and when the observer
 * hears of it. The install step only waits, which keeps a job under way until the test pauses it
 * or the hub stops.
 */
#include <gtest/gtest.h>

#include "models/ModelHubConnection.hpp"
#include "ModelsPageTestSupport.hpp"
#include "test_support/TemporaryFolder.hpp"

namespace TavikDesktop {
namespace {

namespace fs = std::filesystem;
using TavikServices::Async;
using TavikServices::LocalModel;

class ModelHubConnectionTest : public ::testing::Test {
protected:
    void SetUp() override {
        TavikOnDevice::ModelHub::Options options;
        options.root = base / "models";
        // Main and background work share the loop, so both advance only as the test runs it, in a
        // repeatable order.
        options.main = loop;
        options.background = loop;
        options.clocks = tavik::platform::Clocks::single(clock);
        options.install = [this](LocalModel, fs::path, TavikOnDevice::ModelProgressHandler) -> Async<void> {
            ++installs;
            // The test never advances the clock, so the hour does not pass by itself.
            co_await TavikServices::sleepFor(clock, std::chrono::hours(1)); // until cancelled
        };
        hub = TavikOnDevice::ModelHub::make(std::move(options));
        connection = ModelHubConnection::make(hub, loop);
    }
    void TearDown() override {
        // Ends the worker the test left waiting, so nothing outlives the test.
        TavikServices::spawn(loop, [hub = hub]() { return hub->stop(); });
        // The stop must finish before the connection and the hub are released below.
        loop->runUntilIdle();
        connection.reset();
        hub.reset();
    }

    // Declared before base, which is initialised from its path.
    tavik::test_support::TemporaryFolder folder{"tavik-models-page"};
    fs::path base = folder.path();
    std::shared_ptr<tavik::platform::ManualMainLoop> loop = std::make_shared<tavik::platform::ManualMainLoop>();
    std::shared_ptr<tavik::platform::VirtualClock> clock = std::make_shared<tavik::platform::VirtualClock>();
    int installs = 0;
    std::shared_ptr<TavikOnDevice::ModelHub> hub;
    std::shared_ptr<ModelHubConnection> connection;
};

TEST_F(ModelHubConnectionTest, ThePageHearsOfChangesAfterThemAndDrivesTheHub) {
    std::vector<ModelHubState> heard;
    // The observer receives no arguments, so it copies the state at each notice. The first copy
    // then shows what the page could read when first told.
    connection->setObserver([&] { heard.push_back(connection->state()); });
    connection->enqueue(LocalModel::named("hy-mt2-1.8b-8bit"), false);
    EXPECT_TRUE(heard.empty()) << "told on a later turn, not in the middle of the change";
    loop->runUntilIdle();
    ASSERT_FALSE(heard.empty());
    ASSERT_EQ(heard.front().jobs.size(), 1u);
    EXPECT_EQ(heard.front().jobs.front().id, "hy-mt2-1.8b-8bit");
    EXPECT_EQ(heard.front().root, base / "models");
    EXPECT_EQ(installs, 1);

    connection->pause("hy-mt2-1.8b-8bit");
    loop->runUntilIdle();
    EXPECT_EQ(connection->state().jobs.front().phase, HubJob::Phase::paused);

    // removeJob is asynchronous, so it is spawned on the loop and is done only after the loop has
    // run.
    auto removal = TavikServices::spawn(loop, [this]() { return connection->removeJob("hy-mt2-1.8b-8bit", true); });
    loop->runUntilIdle();
    EXPECT_TRUE(removal.isDone());
    EXPECT_TRUE(connection->state().jobs.empty());

    const std::size_t before = heard.size();
    connection.reset();
    // Goes to the hub directly, since a change must still occur for the silence to mean something.
    hub->enqueue(LocalModel::named("hy-mt2-1.8b-8bit"), false);
    loop->runUntilIdle();
    EXPECT_EQ(heard.size(), before) << "a connection that is gone hears nothing";
}

} // namespace
} // namespace TavikDesktop
