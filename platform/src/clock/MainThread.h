#pragma once

#include "clock/Executor.h"

namespace tavik::platform {

// The UI loop: work posted here runs on the main thread, one item at a time, in posting order.
class MainExecutor : public Executor {
public:
    bool isMainThread() const { return runningInThisThread(); }
};

using MainThread = MainExecutor;

// A main loop driven by hand in tests: work runs when the test calls runOne/runUntilIdle.
class ManualMainLoop : public MainExecutor {
public:
    void post(Work work) override { loop_.post(std::move(work)); }
    bool runningInThisThread() const override { return loop_.runningInThisThread(); }
    bool runOne() { return loop_.runOne(); }
    std::size_t runUntilIdle() { return loop_.runUntilIdle(); }
    std::size_t pending() const { return loop_.pending(); }

private:
    ManualExecutor loop_;
};

} // namespace tavik::platform
