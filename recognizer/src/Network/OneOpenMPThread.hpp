#pragma once

#include <omp.h>

namespace TavikNemotron {

// While it lives, libtorch work on the calling thread runs on that thread alone (an OpenMP count of
// 1); the thread's own count comes back when it ends.
class OneOpenMPThread {
public:
    OneOpenMPThread() : saved_(omp_get_max_threads()) {
        if (saved_ != 1) omp_set_num_threads(1);
    }
    ~OneOpenMPThread() {
        if (saved_ != 1) omp_set_num_threads(saved_);
    }
    OneOpenMPThread(const OneOpenMPThread&) = delete;
    OneOpenMPThread& operator=(const OneOpenMPThread&) = delete;

private:
    int saved_;
};

} // namespace TavikNemotron
