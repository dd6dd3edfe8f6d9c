#pragma once

// How many threads the process's numeric libraries use. Torch-free.

#include <optional>

namespace TavikNemotron {

// Settles, once for the process, the recogniser's compute threads (`threads`, else the machine's
// hardware threads; see Network/ComputePool.hpp), with libtorch's intra-op and inter-op pools,
// OpenMP and OpenBLAS at one thread: the recogniser, the voice-activity network and the scheduler
// then share one set of threads instead of each library starting its own per core. OpenMP's team
// gives every thread its share of a loop up front and spins while waiting (its wait policy is read
// once, when the library loads): with other programs holding most cores, each loop waited for a
// thread that had no core, and a stream fell far behind real time. Later calls change nothing.
// Returns the settled count.
int settleComputeThreads(std::optional<int> threads = std::nullopt);

} // namespace TavikNemotron
