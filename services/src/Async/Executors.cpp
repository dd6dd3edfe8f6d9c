// Asio's strand uses std::atomic_thread_fence, which ThreadSanitizer builds warn about.
#if defined(__GNUC__) && !defined(__clang__) && defined(__SANITIZE_THREAD__)
#pragma GCC diagnostic ignored "-Wtsan"
#endif

#include "Async/Executors.hpp"

#include <algorithm>
#include <deque>
#include <mutex>
#include <thread>

#include <boost/asio/execution.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>

namespace TavikServices {
namespace {

using PoolExecutor = boost::asio::thread_pool::executor_type;

// Asio's post never runs the work inside the call, even from a pool thread. The stored executor
// only refers to its pool and does not keep it alive.
class PoolWork final : public IoExecutor {
public:
    explicit PoolWork(PoolExecutor executor) : executor_(executor) {}
    void post(tavik::platform::Work work) override { boost::asio::post(executor_, std::move(work)); }
    bool runningInThisThread() const override { return executor_.running_in_this_thread(); }
    boost::asio::any_io_executor ioExecutor() const override { return executor_; }

private:
    PoolExecutor executor_;
};

class Strand final : public SerialExecutor {
public:
    explicit Strand(PoolExecutor executor) : strand_(boost::asio::make_strand(executor)) {}
    void post(tavik::platform::Work work) override { boost::asio::post(strand_, std::move(work)); }
    bool runningInThisThread() const override { return strand_.running_in_this_thread(); }
    boost::asio::any_io_executor ioExecutor() const override { return strand_; }

private:
    boost::asio::strand<PoolExecutor> strand_;
};

// Asio's view of an executor that is not Asio's own: handlers are posted to it (never run inline).
class PostingIoExecutor {
public:
    PostingIoExecutor(ExecutorRef target, boost::asio::execution_context& context)
        : target_(std::move(target)), context_(&context) {}

    template <class F>
    void execute(F&& f) const {
        target_->post(tavik::platform::Work(std::forward<F>(f)));
    }
    boost::asio::execution_context& query(boost::asio::execution::context_t) const noexcept { return *context_; }
    static constexpr boost::asio::execution::blocking_t query(boost::asio::execution::blocking_t) noexcept {
        return boost::asio::execution::blocking.never;
    }
    PostingIoExecutor require(boost::asio::execution::blocking_t::never_t) const { return *this; }
    friend bool operator==(const PostingIoExecutor& a, const PostingIoExecutor& b) noexcept {
        return a.target_ == b.target_ && a.context_ == b.context_;
    }
    friend bool operator!=(const PostingIoExecutor& a, const PostingIoExecutor& b) noexcept { return !(a == b); }

private:
    ExecutorRef target_;
    boost::asio::execution_context* context_;
};

// The SerialQueue whose item this thread is running, or null. It is only compared, never
// dereferenced.
thread_local const void* runningSerial = nullptr;

// A serial queue over any executor: at most one drain of the queue is posted to the base at a time.
class SerialQueue final : public SerialExecutor, public std::enable_shared_from_this<SerialQueue> {
public:
    explicit SerialQueue(ExecutorRef base) : base_(std::move(base)) {}

    // scheduled_ stays true from the first post until a drain leaves the queue empty. If A, B and
    // C are posted before the base runs, only A posts a drain; that drain runs A, finds two items
    // left and posts the next, so the three items take three turns of the base.
    void post(tavik::platform::Work work) override {
        bool schedule = false;
        {
            std::lock_guard lock(mutex_);
            queue_.push_back(std::move(work));
            if (!scheduled_) scheduled_ = schedule = true;
        }
        // Called after the lock is released, because a base that runs work inside post would
        // otherwise enter drainOne with mutex_ held. The captured pointer keeps the queue alive
        // until its drain has run.
        if (schedule) base_->post([self = shared_from_this()] { self->drainOne(); });
    }
    bool runningInThisThread() const override { return runningSerial == this; }
    boost::asio::any_io_executor ioExecutor() const override {
        auto self = std::const_pointer_cast<SerialQueue>(shared_from_this());
        return PostingIoExecutor(self, ThreadPool::shared().context());
    }

private:
    // Runs one item per turn of the base, so work of other executors on the base interleaves.
    void drainOne() {
        tavik::platform::Work work;
        {
            std::lock_guard lock(mutex_);
            // There is an item here: a drain is posted only for a non-empty queue, and nothing
            // else removes items.
            work = std::move(queue_.front());
            queue_.pop_front();
        }
        // Restored instead of cleared, since drains can nest: with another SerialQueue as the
        // base, this drain is itself an item of that queue.
        const void* previous = runningSerial;
        runningSerial = this;
        work();
        runningSerial = previous;
        bool again = false;
        {
            std::lock_guard lock(mutex_);
            // The item ran unlocked with scheduled_ still true, so whatever it posted here was
            // only appended. Testing the queue and updating the flag under one lock means a
            // concurrent post is either counted now or schedules its own drain.
            again = scheduled_ = !queue_.empty();
        }
        if (again) base_->post([self = shared_from_this()] { self->drainOne(); });
    }

    ExecutorRef base_;
    std::mutex mutex_;
    std::deque<tavik::platform::Work> queue_;
    bool scheduled_ = false;
};

} // namespace

struct ThreadPool::Impl {
    explicit Impl(std::size_t threads) : pool(threads), executor(std::make_shared<PoolWork>(pool.get_executor())) {}
    boost::asio::thread_pool pool;
    ExecutorRef executor;
};

ThreadPool::ThreadPool(std::size_t threads) : impl_(std::make_unique<Impl>(std::max<std::size_t>(threads, 1))) {}

ThreadPool::~ThreadPool() {
    // Stopping first drops work that has not started; join alone would wait for it.
    impl_->pool.stop();
    impl_->pool.join();
}

ThreadPool& ThreadPool::shared() {
    // hardware_concurrency() may return 0 when the count is unknown: 0 and 1 both give two
    // threads, 8 gives eight.
    static ThreadPool* pool = new ThreadPool(std::max(2u, std::thread::hardware_concurrency()));
    return *pool;
}

ExecutorRef ThreadPool::executor() { return impl_->executor; }

boost::asio::any_io_executor ThreadPool::ioExecutor() { return impl_->pool.get_executor(); }

boost::asio::execution_context& ThreadPool::context() { return impl_->pool; }

boost::asio::any_io_executor asIoExecutor(const ExecutorRef& executor) {
    // A SerialQueue takes this branch too and returns its own adapter, which keeps Asio handlers
    // in the queue's order.
    if (auto* io = dynamic_cast<const IoExecutor*>(executor.get())) return io->ioExecutor();
    return PostingIoExecutor(executor, ThreadPool::shared().context());
}

std::shared_ptr<SerialExecutor> ThreadPool::makeSerial() { return std::make_shared<Strand>(impl_->pool.get_executor()); }

void ThreadPool::join() { impl_->pool.join(); }

std::shared_ptr<SerialExecutor> SerialExecutor::make() { return ThreadPool::shared().makeSerial(); }

std::shared_ptr<SerialExecutor> SerialExecutor::make(ThreadPool& pool) { return pool.makeSerial(); }

std::shared_ptr<SerialExecutor> SerialExecutor::over(ExecutorRef base) {
    // post() calls shared_from_this(), so the queue has to be owned by a shared_ptr.
    return std::make_shared<SerialQueue>(std::move(base));
}

} // namespace TavikServices
