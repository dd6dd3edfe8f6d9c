#pragma once

// The recogniser's compute threads: the calling thread and helpers that share out a loop's
// iterations. Built for a machine whose cores other programs may hold: a loop's pieces are taken
// one at a time by whichever thread is running, so a helper that the system does not schedule
// holds back at most the piece it took (libtorch's OpenMP team gives each thread its share up
// front, and every loop waited for the slowest core); a helper with nothing to do sleeps after a
// short spin instead of taking turns on a core another program needs; and when helpers keep
// arriving late, loops use fewer of them until they come on time again.

#include <chrono>
#include <cstdint>
#include <functional>

namespace TavikNemotron {

// Threads a loop is shared over, the caller's included (1: the caller alone).
int computeThreads();
// Sets that count from now on: settleComputeThreads does once for the process; benchmarks and tests
// compare widths. Helpers start when first needed.
void setComputeThreads(int threads);

// Calls body(first, last) over [begin, end) in pieces of at least `grain` iterations (more pieces
// than threads, so a late thread leaves its share to the others) and returns when every piece is
// done, rethrowing a piece's error. Runs on the calling thread alone for one thread, a range of
// one piece, a call from inside a piece, or while another thread's loop holds the helpers. Pieces
// run with an OpenMP count of 1 (libtorch work in a piece opens no team); the caller's own count is
// back when the call returns.
void parallelFor(std::int64_t begin, std::int64_t end, std::int64_t grain,
                 const std::function<void(std::int64_t, std::int64_t)>& body);

// Where a process's loops have spent their threads, for benchmarks to show why more threads do
// or do not pay.
struct ComputeLoopCounters {
    std::int64_t loops = 0;         // loops that more threads could share (more than one piece)
    std::int64_t sharedLoops = 0;   // of those, loops handed to helpers
    std::int64_t withoutHelper = 0; // of those, loops whose every piece the caller took itself
    double threads = 0;             // sum over `loops` of the threads each was given
    double ownSeconds = 0;          // shared loops: the caller's own pieces
    double waitSeconds = 0;         // shared loops: the caller waiting for helpers' pieces after its own
};
// The counters since the last call, which restarts them.
ComputeLoopCounters takeComputeLoopCounters();

// How many of the pool's threads the loops use. A loop whose caller, its own pieces done, waited
// longer than `lateWait` (and than twice the time its own pieces took) for a helper's piece had a
// helper the system did not run; so had a loop whose caller took every piece itself, its last one
// more than `lateWait` after the loop began (no helper came in that time). The loops that follow
// use half as many threads, and one more again after `loopsBeforeOneMore` loops on time. So a busy
// machine settles on the threads it actually gives, and a quiet one on all of them. A thread given
// back too soon costs little (the running threads take the pieces of one the system does not run),
// one held back costs its share of every loop until then: the run is short. Not thread-safe: the
// pool holds it under its loop lock.
class LoopWidth {
public:
    static constexpr auto lateWait = std::chrono::microseconds(200);
    static constexpr int loopsBeforeOneMore = 16;

    explicit LoopWidth(int width = 1) { reset(width); }
    // All `width` threads from now on.
    void reset(int width);
    int width() const { return width_; }
    int active() const { return active_; }
    // A loop shared over active() threads: how long the caller's own pieces took, how long it then
    // waited for the helpers', and, when no helper took a piece, how long after the loop began the
    // caller took its last one (zero when a helper took any).
    void shared(std::chrono::nanoseconds own, std::chrono::nanoseconds waited, std::chrono::nanoseconds unclaimed);
    // A loop that more threads could have shared ran on the caller alone.
    void ranAlone();

private:
    void onTime();

    int width_ = 1;
    int active_ = 1;
    int loopsOnTime_ = 0;
};

} // namespace TavikNemotron
