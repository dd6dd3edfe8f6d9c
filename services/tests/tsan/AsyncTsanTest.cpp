// The async layer on real threads (also run under ThreadSanitizer).
#include "Async/Async.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

using namespace TavikServices;
using namespace std::chrono_literals;

// Operations of one component never run at the same time: a plain counter needs no lock.
TEST(AsyncStrandTest, OperationsOfOneSerialExecutorNeverOverlap) {
    ThreadPool pool(4);
    auto strand = pool.makeSerial();
    int counter = 0;
    std::atomic<int> inside{0};
    std::atomic<bool> overlapped{false};
    std::vector<Task<void>> tasks;
    for (int t = 0; t < 8; ++t) {
        tasks.push_back(spawn(pool.executor(), [&, strand]() -> Async<void> {
            co_await switchTo(strand);
            for (int i = 0; i < 200; ++i) {
                if (inside.fetch_add(1) != 0) overlapped = true;
                ++counter;
                inside.fetch_sub(1);
                co_await yieldNow();
                EXPECT_TRUE(strand->runningInThisThread());
            }
        }));
    }
    for (auto& task : tasks) task.get();
    EXPECT_FALSE(overlapped);
    EXPECT_EQ(counter, 8 * 200);
    pool.join();
}

// Cancellation from other threads while tasks wait on sleeps and child tasks.
TEST(AsyncStrandTest, CancellingFromOtherThreadsEndsSleepsAtOnce) {
    ThreadPool pool(4);
    auto clock = std::make_shared<tavik::platform::VirtualClock>();
    std::vector<Task<void>> tasks;
    for (int t = 0; t < 16; ++t) {
        tasks.push_back(spawn(pool.makeSerial(), [clock]() -> Async<void> {
            auto executor = co_await currentExecutor();
            auto child = spawnChild(executor, [clock]() -> Async<void> { co_await sleepFor(clock, 1h); });
            co_await child.value();
        }));
    }
    std::vector<std::thread> cancellers;
    for (int t = 0; t < 4; ++t) {
        cancellers.emplace_back([&, t] {
            for (std::size_t i = t; i < tasks.size(); i += 4) tasks[i].cancel();
        });
    }
    for (auto& c : cancellers) c.join();
    for (auto& task : tasks) EXPECT_THROW(task.get(), TaskCancelled);
    pool.join();
}

// Tasks started, ended and cancelled from several threads at once; join returns once all ended.
TEST(AsyncTaskGroupThreadsTest, CancelAllAndJoinFromOtherThreads) {
    ThreadPool pool(4);
    auto clock = tavik::platform::Clock::uptime();
    TaskGroup group;
    std::vector<std::thread> starters;
    for (int t = 0; t < 4; ++t) {
        starters.emplace_back([&] {
            for (int i = 0; i < 50; ++i) {
                group.start(pool.executor(), [clock, i]() -> Async<void> {
                    if (i % 2 == 0) co_await sleepFor(clock, 1h);
                });
            }
        });
    }
    for (auto& starter : starters) starter.join();
    group.cancelAll();
    group.join();
    EXPECT_EQ(group.running(), 0u);
    pool.join();
}
