#include "Network/ComputePool.hpp"
#include "Network/OneOpenMPThread.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include <ATen/Parallel.h>
#include <omp.h>

namespace TavikNemotron {
namespace {

// Pieces a loop is cut into per thread: enough that the running threads take over a late one's.
constexpr std::int64_t kPiecesPerThread = 4;
// How long a thread checks a flag before sleeping on it: long enough to catch the next loop of the
// same chunk without a system call, short enough to give up its core soon when there is none.
constexpr auto kSpinTime = std::chrono::microseconds(100);

// libtorch sets a thread's OpenMP count at its first parallel step (and resizes its own thread pool
// then): a helper has that done before its first piece, then keeps one thread. Never at the
// helper's start, which may come late on a busy machine, as the process ends and libtorch's
// statics go.
inline void settleHelpersOpenMP() {
    thread_local bool settled = false;
    if (settled) return;
    (void)at::get_num_threads();
    omp_set_num_threads(1);
    settled = true;
}

struct Loop {
    const std::function<void(std::int64_t, std::int64_t)>* body = nullptr;
    std::int64_t begin = 0;
    std::int64_t end = 0;
    std::int64_t piece = 1;
    int pieces = 0;
    std::atomic<int> next{0};
    std::atomic<int> done{0};
    std::mutex errorMutex;
    std::exception_ptr error;
    std::atomic<bool> helped{false}; // a helper took a piece

    // Takes pieces until none is left; the caller learns when it took its last one.
    void work(bool helper, std::chrono::steady_clock::time_point* lastTaken = nullptr) {
        for (int p = next.fetch_add(1); p < pieces; p = next.fetch_add(1)) {
            if (helper) {
                helped.store(true, std::memory_order_relaxed); // published by `done`
                settleHelpersOpenMP();
            }
            if (lastTaken) *lastTaken = std::chrono::steady_clock::now();
            const std::int64_t first = begin + p * piece;
            try {
                (*body)(first, std::min(end, first + piece));
            } catch (...) {
                const std::lock_guard lock(errorMutex);
                if (!error) error = std::current_exception();
            }
            if (done.fetch_add(1) + 1 == pieces) done.notify_all();
        }
    }
};

thread_local bool insidePiece = false;

// Tells the core that this thread is spinning, so a sibling hardware thread gets the pipeline.
inline void spinPause() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield" ::: "memory");
#endif
}

// Guards the loop pointer, held for a pointer copy. Every helper takes it at once when a loop is
// published: a sleeping mutex would put the late ones to sleep in the kernel behind the first.
class SpinLock {
public:
    void lock() {
        while (flag_.test_and_set(std::memory_order_acquire)) spinPause();
    }
    void unlock() { flag_.clear(std::memory_order_release); }

private:
    std::atomic_flag flag_ = ATOMIC_FLAG_INIT;
};

template <class T>
void await(const std::atomic<T>& value, T seen) {
    if (value.load(std::memory_order_acquire) != seen) return;
    const auto until = std::chrono::steady_clock::now() + kSpinTime;
    do spinPause();
    while (value.load(std::memory_order_acquire) == seen && std::chrono::steady_clock::now() < until);
    while (value.load(std::memory_order_acquire) == seen) value.wait(seen, std::memory_order_acquire);
}

class Pool {
public:
    static Pool& shared() {
        static Pool* pool = new Pool; // never destroyed: helpers may still be sleeping at exit
        return *pool;
    }

    int width() const { return width_.load(); }

    ComputeLoopCounters takeCounters() {
        const std::lock_guard lock(running_);
        return std::exchange(counters_, {});
    }

    void setWidth(int threads) {
        width_.store(std::max(1, threads));
        const std::lock_guard lock(running_);
        loopWidth_.reset(width_.load());
        publishActive();
        for (; helpers_ + 1 < width_.load(); ++helpers_)
            std::thread([this, index = helpers_, seen = generation_.load()] { help(index, seen); }).detach();
    }

    void run(std::int64_t begin, std::int64_t end, std::int64_t grain, const std::function<void(std::int64_t, std::int64_t)>& body) {
        const std::int64_t range = end - begin;
        if (range <= 0) return;
        // Work inside a piece that reaches libtorch (and the oneDNN and OpenMP under it) stays on the thread
        // that runs the piece, the loop's caller as much as a helper: a thread's OpenMP count starts at the
        // core count, and a team opened inside a piece would wake as many threads against the pool's own.
        // A helper keeps one for its life; the caller has its own count back when the loop ends, so the
        // libtorch work it runs outside loops keeps its width.
        const OneOpenMPThread onThisThread;
        std::unique_lock lock(running_, std::defer_lock);
        if (width() == 1 || insidePiece || !lock.try_lock()) return alone(begin, end, body);
        const int threads = active_.load();
        const std::int64_t piece = std::max<std::int64_t>({grain, 1, (range + threads * kPiecesPerThread - 1) / (threads * kPiecesPerThread)});
        if (threads == 1 || range <= piece) {
            if (range > grain) { // a loop that more threads could share
                ++counters_.loops;
                counters_.threads += 1;
                loopWidth_.ranAlone();
                publishActive();
            }
            return alone(begin, end, body);
        }
        auto loop = std::make_shared<Loop>();
        loop->body = &body;
        loop->begin = begin;
        loop->end = end;
        loop->piece = piece;
        loop->pieces = static_cast<int>((range + piece - 1) / piece);
        {
            const std::lock_guard published(loopMutex_);
            loop_ = loop;
        }
        generation_.fetch_add(1, std::memory_order_release);
        generation_.notify_all();
        const auto began = std::chrono::steady_clock::now();
        auto lastTaken = began;
        insidePiece = true;
        loop->work(false, &lastTaken);
        insidePiece = false;
        const auto ownDone = std::chrono::steady_clock::now();
        for (int done = loop->done.load(); done != loop->pieces; done = loop->done.load()) await(loop->done, done);
        const auto allDone = std::chrono::steady_clock::now();
        const bool helped = loop->helped.load(std::memory_order_relaxed);
        loopWidth_.shared(ownDone - began, allDone - ownDone, helped ? std::chrono::nanoseconds(0) : lastTaken - began);
        ++counters_.loops;
        ++counters_.sharedLoops;
        if (!helped) ++counters_.withoutHelper;
        counters_.threads += threads;
        counters_.ownSeconds += std::chrono::duration<double>(ownDone - began).count();
        counters_.waitSeconds += std::chrono::duration<double>(allDone - ownDone).count();
        publishActive();
        {
            const std::lock_guard published(loopMutex_);
            loop_.reset();
        }
        if (loop->error) std::rethrow_exception(loop->error);
    }

private:
    static void alone(std::int64_t begin, std::int64_t end, const std::function<void(std::int64_t, std::int64_t)>& body) {
        const bool outer = insidePiece;
        insidePiece = true;
        try {
            body(begin, end);
        } catch (...) {
            insidePiece = outer;
            throw;
        }
        insidePiece = outer;
    }

    // Under running_.
    void publishActive() {
        const int active = loopWidth_.active();
        if (active_.exchange(active) < active) active_.notify_all();
    }

    // Helper `index` takes part while the threads in use count it.
    void help(int index, unsigned seen) {
        insidePiece = true;
        omp_set_num_threads(1);
        while (true) {
            // A helper the loops do not use now sleeps until they use more threads, instead of
            // waking for every loop on a core that the machine is short of.
            for (int active = active_.load(); index + 1 >= active; active = active_.load()) active_.wait(active);
            await(generation_, seen);
            seen = generation_.load(std::memory_order_acquire);
            std::shared_ptr<Loop> loop;
            {
                const std::lock_guard published(loopMutex_);
                loop = loop_;
            }
            if (loop && index + 1 < active_.load()) loop->work(true);
        }
    }

    std::atomic<int> width_{1};
    std::atomic<int> active_{1}; // loopWidth_.active(), for the helpers to read
    LoopWidth loopWidth_;        // under running_
    ComputeLoopCounters counters_; // under running_
    std::atomic<unsigned> generation_{0};
    std::mutex running_; // one loop at a time uses the helpers
    SpinLock loopMutex_;
    std::shared_ptr<Loop> loop_;
    int helpers_ = 0; // started, under running_
};

} // namespace

void LoopWidth::reset(int width) {
    width_ = std::max(1, width);
    active_ = width_;
    loopsOnTime_ = 0;
}

void LoopWidth::shared(std::chrono::nanoseconds own, std::chrono::nanoseconds waited, std::chrono::nanoseconds unclaimed) {
    if ((waited > lateWait && waited > 2 * own) || unclaimed > lateWait) {
        active_ = std::max(1, active_ / 2);
        loopsOnTime_ = 0;
    } else {
        onTime();
    }
}

void LoopWidth::ranAlone() { onTime(); }

void LoopWidth::onTime() {
    if (++loopsOnTime_ < loopsBeforeOneMore) return;
    loopsOnTime_ = 0;
    if (active_ < width_) ++active_;
}

int computeThreads() { return Pool::shared().width(); }

void setComputeThreads(int threads) { Pool::shared().setWidth(threads); }

ComputeLoopCounters takeComputeLoopCounters() { return Pool::shared().takeCounters(); }

void parallelFor(std::int64_t begin, std::int64_t end, std::int64_t grain, const std::function<void(std::int64_t, std::int64_t)>& body) {
    Pool::shared().run(begin, end, grain, body);
}

} // namespace TavikNemotron
