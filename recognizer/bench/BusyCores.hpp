#pragma once

// Busy loops pinned one to a core, for benchmarks of a machine whose cores other programs hold.

#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include <benchmark/benchmark.h>

namespace TavikNemotron::bench {

// Busy loops on the last `count` of the cores this process may use, while the holder lives.
class BusyCores {
public:
    explicit BusyCores(int count) {
        cpu_set_t allowed;
        CPU_ZERO(&allowed);
        if (::sched_getaffinity(0, sizeof allowed, &allowed) != 0) return;
        std::vector<int> cores;
        for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
            if (CPU_ISSET(cpu, &allowed)) cores.push_back(cpu);
        for (int i = std::max(0, static_cast<int>(cores.size()) - count); i < static_cast<int>(cores.size()); ++i) {
            const pid_t child = ::fork();
            if (child == 0) {
                cpu_set_t one;
                CPU_ZERO(&one);
                CPU_SET(cores[static_cast<std::size_t>(i)], &one);
                ::sched_setaffinity(0, sizeof one, &one);
                std::uint64_t spin = 0;
                while (true) benchmark::DoNotOptimize(++spin);
            }
            if (child > 0) children_.push_back(child);
        }
    }
    ~BusyCores() {
        for (const pid_t child : children_) {
            ::kill(child, SIGKILL);
            ::waitpid(child, nullptr, 0);
        }
    }
    BusyCores(const BusyCores&) = delete;
    BusyCores& operator=(const BusyCores&) = delete;
    int held() const { return static_cast<int>(children_.size()); }

private:
    std::vector<pid_t> children_;
};

} // namespace TavikNemotron::bench
