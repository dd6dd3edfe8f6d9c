#pragma once

#include <ATen/Parallel.h>
#include <omp.h>

namespace TavikNemotron {

// While it lives, libtorch work on the calling thread runs on that thread alone (an OpenMP count of
// 1); the thread's own count comes back when it ends. The count saved is the one libtorch gives the
// thread, which it sets at the thread's first parallel step (at::set_num_threads): the one from
// before then is OpenMP's default of every core, and a thread given that back kept it for good.
class OneOpenMPThread {
public:
    OneOpenMPThread() : saved_(at::get_num_threads()) {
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
