#include "ComputeThreads.hpp"

#include "Network/ComputePool.hpp"

#include <algorithm>
#include <mutex>
#include <thread>

#include <ATen/Parallel.h>
#include <dlfcn.h>

namespace TavikNemotron {

namespace {

// Library entry points reached only when the library is loaded.
template <class F>
F* loaded(const char* name) {
    return reinterpret_cast<F*>(::dlsym(RTLD_DEFAULT, name));
}

} // namespace

int settleComputeThreads(std::optional<int> threads) {
    static std::once_flag once;
    static int settled = 1;
    std::call_once(once, [threads] {
        settled = std::max(1, threads.value_or(static_cast<int>(std::thread::hardware_concurrency())));
        setComputeThreads(settled);
        at::set_num_threads(1); // also OpenMP's count, libtorch being built on OpenMP
        // OpenBLAS is reached through the BLAS interface; its own setter only when it is loaded.
        if (auto* setter = loaded<void(int)>("openblas_set_num_threads")) setter(1);
        try {
            at::set_num_interop_threads(1);
        } catch (const std::exception&) {
            // The inter-op pool already started (something ran before): it keeps its size.
        }
    });
    return settled;
}

} // namespace TavikNemotron
