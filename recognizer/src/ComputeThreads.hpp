#pragma once

// How many threads the process's numeric libraries use. Torch-free.

#include <optional>

namespace TavikNemotron {

// Settles, once for the process, the threads of libtorch's intra-op pool, OpenMP and OpenBLAS
// (`threads`, else the machine's hardware threads), with libtorch's inter-op pool at one thread:
// the recogniser, the voice-activity network and the scheduler then share one pool instead of
// each library starting its own per core. Later calls change nothing. Returns the settled count.
int settleComputeThreads(std::optional<int> threads = std::nullopt);

} // namespace TavikNemotron
