#include "Network/ComputePool.hpp"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <ATen/ATen.h>
#include <ATen/Parallel.h>
#include <gtest/gtest.h>
#include <omp.h>
#include <spawn.h>
#include <sys/wait.h>

extern char** environ;

namespace TavikNemotron {
namespace {

// Every iteration runs once, in pieces of at least the grain, whatever the width, and a loop called
// from inside a piece runs there.
TEST(ComputePool, RunsEveryIterationOnceInPiecesOfAtLeastTheGrain) {
    struct Case {
        std::int64_t begin, end, grain;
        int threads;
    };
    const Case cases[] = {{0, 1, 1, 4}, {0, 7, 1, 3}, {5, 1005, 1, 8}, {0, 1000, 300, 4}, {0, 64, 1, 1}, {3, 3, 1, 4}, {0, 33, 16, 2}};
    const int before = computeThreads();
    for (const Case& c : cases) {
        const std::string name = std::to_string(c.begin) + ".." + std::to_string(c.end) + " grain " + std::to_string(c.grain) +
                                 " on " + std::to_string(c.threads);
        setComputeThreads(c.threads);
        std::vector<std::atomic<int>> runs(static_cast<std::size_t>(c.end));
        std::atomic<int> shortPieces{0}, nestedRuns{0};
        parallelFor(c.begin, c.end, c.grain, [&](std::int64_t first, std::int64_t last) {
            if (last - first < c.grain && last != c.end) shortPieces.fetch_add(1);
            for (std::int64_t i = first; i < last; ++i) runs[static_cast<std::size_t>(i)].fetch_add(1);
            parallelFor(0, 4, 1, [&](std::int64_t from, std::int64_t to) { nestedRuns.fetch_add(static_cast<int>(to - from)); });
        });
        for (std::int64_t i = 0; i < c.end; ++i)
            EXPECT_EQ(runs[static_cast<std::size_t>(i)].load(), i >= c.begin ? 1 : 0) << name << ", iteration " << i;
        EXPECT_EQ(shortPieces.load(), 0) << name;
        EXPECT_EQ(nestedRuns.load() % 4, 0) << name;
    }
    setComputeThreads(before);
}

// Work a piece hands to libtorch stays on the piece's thread, the caller's as much as a helper's,
// however wide the caller's own OpenMP count was.
TEST(ComputePool, APieceOpensNoOpenMPTeam) {
    const int before = computeThreads();
    for (const int threads : {1, 4}) {
        setComputeThreads(threads);
        std::atomic<int> pieces{0}, wide{0};
        std::thread caller([&] {
            omp_set_num_threads(4);
            parallelFor(0, 64, 1, [&](std::int64_t, std::int64_t) {
                pieces.fetch_add(1);
                if (omp_get_max_threads() != 1) wide.fetch_add(1);
            });
        });
        caller.join();
        EXPECT_GT(pieces.load(), 0) << threads << " threads";
        EXPECT_EQ(wide.load(), 0) << threads << " threads";
    }
    setComputeThreads(before);
}

// The caller's own OpenMP count is back as it was once a loop returns or throws: libtorch work it
// runs later (the speech detector, the language identifier) keeps its width. A thread's count is the
// one libtorch gives it (the process's, set at its first parallel step) or the one it set since; a
// thread whose first libtorch work is a loop gets libtorch's count, not OpenMP's default of every
// core, which opened a team of that many threads for each layer normalisation it ran after.
TEST(ComputePool, TheCallersOpenMPCountIsKept) {
    at::set_num_threads(1); // as the process settles it
    struct Case {
        const char* name;
        bool ranLibtorch; // before its first loop, then set its own count of 3
        int expected;
    };
    const Case cases[] = {{"a thread that ran libtorch work and set its count", true, 3},
                          {"a thread whose first libtorch work is a loop", false, 1}};
    const int before = computeThreads();
    for (const Case& c : cases) {
        for (const int threads : {1, 4}) {
            for (const bool throwing : {false, true}) {
                setComputeThreads(threads);
                int after = 0, afterLibtorch = 0;
                std::thread caller([&] {
                    if (c.ranLibtorch) {
                        (void)at::get_num_threads();
                        omp_set_num_threads(3);
                    }
                    for (const std::int64_t grain : {1, 64}) { // shared, and run by the caller alone
                        try {
                            parallelFor(0, 64, grain, [&](std::int64_t, std::int64_t) {
                                if (throwing) throw std::runtime_error("piece");
                            });
                        } catch (const std::runtime_error&) {
                        }
                    }
                    after = omp_get_max_threads();
                    (void)at::layer_norm(at::ones({7, 64}), {64});
                    afterLibtorch = omp_get_max_threads();
                });
                caller.join();
                const std::string name = std::string(c.name) + ", " + std::to_string(threads) + " threads" + (throwing ? ", throwing" : "");
                EXPECT_EQ(after, c.expected) << name;
                EXPECT_EQ(afterLibtorch, c.expected) << name;
            }
        }
    }
    setComputeThreads(before);
}

TEST(ComputePool, RethrowsAPiecesErrorAfterTheOtherPiecesEnd) {
    const int before = computeThreads();
    setComputeThreads(4);
    std::atomic<int> finished{0};
    EXPECT_THROW(parallelFor(0, 64, 1,
                             [&](std::int64_t first, std::int64_t last) {
                                 if (first == 0) throw std::runtime_error("a piece failed");
                                 finished.fetch_add(static_cast<int>(last - first));
                             }),
                 std::runtime_error);
    EXPECT_EQ(finished.load(), 60); // pieces of 4: every other piece ran
    // The helpers take the next loop as before.
    std::atomic<int> total{0};
    parallelFor(0, 100, 1, [&](std::int64_t first, std::int64_t last) { total.fetch_add(static_cast<int>(last - first)); });
    EXPECT_EQ(total.load(), 100);
    setComputeThreads(before);
}

// The counters the benchmarks read: a loop that a helper shared is counted with its threads, and
// a loop of one piece not at all.
TEST(ComputePool, CountsTheLoopsTheHelpersShared) {
    const int before = computeThreads();
    setComputeThreads(4);
    takeComputeLoopCounters();
    const auto caller = std::this_thread::get_id();
    std::atomic<bool> helped{false};
    // Every piece waits until a helper has one, so a helper takes part however late it wakes.
    parallelFor(0, 16, 1, [&](std::int64_t, std::int64_t) {
        if (std::this_thread::get_id() != caller) helped = true;
        while (!helped) std::this_thread::yield();
    });
    parallelFor(0, 1, 1, [](std::int64_t, std::int64_t) {});
    const ComputeLoopCounters counted = takeComputeLoopCounters();
    EXPECT_EQ(counted.loops, 1);
    EXPECT_EQ(counted.sharedLoops, 1);
    EXPECT_EQ(counted.withoutHelper, 0);
    EXPECT_EQ(counted.threads, 4);
    EXPECT_EQ(takeComputeLoopCounters().loops, 0);
    setComputeThreads(before);
}

// The threads loops use settle on those the machine gives: a loop that waited for a late helper,
// or whose pieces no helper came to take for long, halves them, down to one; a run of loops on
// time gives one back, up to the width.
TEST(ComputePool, LoopsUseFewerThreadsAfterALateHelperAndMoreAfterARunOnTime) {
    using std::chrono::microseconds;
    constexpr int run = LoopWidth::loopsBeforeOneMore;
    struct Loops {
        int count;
        microseconds own, waited; // waited < 0: the loop ran on the caller alone
        microseconds unclaimed{0}; // no helper took a piece: when the caller took its last
    };
    struct Case {
        const char* name;
        std::vector<Loops> loops;
        int active;
    };
    const Loops late{1, microseconds(100), microseconds(900)};
    const Case cases[] = {
        {"quiet", {{1000, microseconds(100), microseconds(20)}}, 8},
        {"one late helper", {late}, 4},
        {"a short wait after a long piece", {{1, microseconds(1000), microseconds(900)}}, 8},
        {"a long wait under the threshold", {{1, microseconds(10), microseconds(150)}}, 8},
        {"late again and again", {late, late, late, late, late}, 1},
        {"a run on time after one late", {late, {run, microseconds(100), microseconds(20)}}, 5},
        {"one short of a run", {late, {run - 1, microseconds(100), microseconds(20)}}, 4},
        {"loops alone count as on time", {late, {run, microseconds(100), microseconds(-1)}}, 5},
        {"a late loop restarts the run", {late, {run - 1, microseconds(100), microseconds(20)}, late, {run - 1, microseconds(100), microseconds(20)}}, 2},
        {"never past the width", {late, {10 * run, microseconds(100), microseconds(20)}}, 8},
        {"no helper came to a long loop", {{1, microseconds(900), microseconds(0), microseconds(800)}}, 4},
        {"no helper came to loop after loop", {{3, microseconds(900), microseconds(0), microseconds(800)}}, 1},
        {"no helper needed by a short loop", {{run, microseconds(150), microseconds(0), microseconds(120)}}, 8},
        {"a long last piece the caller took early", {{run, microseconds(900), microseconds(0), microseconds(150)}}, 8},
    };
    for (const Case& c : cases) {
        LoopWidth width(8);
        for (const Loops& loops : c.loops)
            for (int i = 0; i < loops.count; ++i) {
                if (loops.waited < microseconds(0)) width.ranAlone();
                else width.shared(loops.own, loops.waited, loops.unclaimed);
            }
        EXPECT_EQ(width.active(), c.active) << c.name;
    }
}

// Run by the next test in a process of its own: the process ends while the helpers it just asked
// for are still starting.
TEST(ComputePoolAtExit, ProcessEndingAsHelpersStart) {
    if (!std::getenv("TAVIK_TEST_POOL_AT_EXIT")) GTEST_SKIP() << "run by AProcessEndsCleanlyWhileItsHelpersStart";
    (void)at::get_num_threads();
    setComputeThreads(16);
    std::exit(0);
}

// Helpers that start late, as on a busy machine, may start as the process ends: they must not
// reach libtorch then. A helper that settled its OpenMP count with libtorch at its start did so
// while libtorch's statics were going, and the process ended in a heap corruption now and then.
TEST(ComputePool, AProcessEndsCleanlyWhileItsHelpersStart) {
    char* arguments[] = {const_cast<char*>("tavik-nemotron-tests"),
                         const_cast<char*>("--gtest_filter=ComputePoolAtExit.ProcessEndingAsHelpersStart"), nullptr};
    ::setenv("TAVIK_TEST_POOL_AT_EXIT", "1", 1);
    int failed = 0, lastStatus = 0;
    for (int run = 0; run < 8; ++run) {
        pid_t child = 0;
        ASSERT_EQ(::posix_spawn(&child, "/proc/self/exe", nullptr, nullptr, arguments, environ), 0);
        int status = -1;
        ::waitpid(child, &status, 0);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) ++failed, lastStatus = status;
    }
    ::unsetenv("TAVIK_TEST_POOL_AT_EXIT");
    EXPECT_EQ(failed, 0) << "of 8 processes; the last wait status " << lastStatus;
}

} // namespace
} // namespace TavikNemotron
