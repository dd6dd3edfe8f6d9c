#pragma once

// How many threads the process's numeric libraries use. Torch-free.

#include <optional>

namespace TavikNemotron {

// Settles, once for the process, the threads of libtorch's intra-op pool, OpenMP and OpenBLAS
// (`threads`, else the machine's hardware threads), with libtorch's inter-op pool at one thread:
// the recogniser, the voice-activity network and the scheduler then share one pool instead of
// each library starting its own per core. Later calls change nothing. Returns the settled count.
int settleComputeThreads(std::optional<int> threads = std::nullopt);

// Keeps the enclosing scope's numeric work on the calling thread: its OpenMP count (libtorch's
// parallel loops read the calling thread's) and OpenBLAS's count go to one and come back after.
// For steps of tiny products, where waking a team of threads costs more than the work, and on a
// busy machine a descheduled team member stalls every step.
class SingleThreadedSection {
public:
    SingleThreadedSection();
    ~SingleThreadedSection();
    SingleThreadedSection(const SingleThreadedSection&) = delete;
    SingleThreadedSection& operator=(const SingleThreadedSection&) = delete;

private:
    int openMP_ = 0;
    int openBLAS_ = 0;
};

} // namespace TavikNemotron
