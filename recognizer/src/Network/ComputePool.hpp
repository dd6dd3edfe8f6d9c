#pragma once

// The recogniser's compute threads: the calling thread and helpers that share out a loop's
// iterations. Built for a machine whose cores other programs may hold: a loop's pieces are taken
// one at a time by whichever thread is running, so a helper that the system does not schedule
// holds back at most the piece it took (libtorch's OpenMP team gives each thread its share up
// front, and every loop waited for the slowest core); a helper with nothing to do sleeps after a
// short spin instead of taking turns on a core another program needs; and when helpers keep
// arriving late, loops use fewer of them until they come on time again.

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
// one piece, a call from inside a piece, or while another thread's loop holds the helpers.
void parallelFor(std::int64_t begin, std::int64_t end, std::int64_t grain, const std::function<void(std::int64_t, std::int64_t)>& body);

} // namespace TavikNemotron
