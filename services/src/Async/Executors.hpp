#pragma once

#include <cstddef>
#include <memory>

#include <boost/asio/any_io_executor.hpp>

#include "clock/Executor.h"

namespace TavikServices {

using tavik::platform::Executor;
using tavik::platform::ExecutorRef;
using tavik::platform::ManualExecutor;

class SerialExecutor;

// An executor that Asio code (sockets, timers, Beast streams) can use as well: `ioExecutor()` is the
// same queue as `post`, so Asio handlers and task steps on it never overlap.
class IoExecutor : public Executor {
public:
    virtual boost::asio::any_io_executor ioExecutor() const = 0;
};

// The Asio face of any executor: its own for pools and strands, otherwise an adapter that posts to
// `executor` (Asio's I/O services then run on the shared pool's context).
boost::asio::any_io_executor asIoExecutor(const ExecutorRef& executor);

// A pool of worker threads. Work posted to its executor may run in parallel.
class ThreadPool {
public:
    explicit ThreadPool(std::size_t threads);
    ~ThreadPool(); // stops and joins
    ThreadPool(const ThreadPool&) = delete;
    ThreadPool& operator=(const ThreadPool&) = delete;

    // The process-wide pool every component shares (never destroyed).
    static ThreadPool& shared();

    ExecutorRef executor();
    boost::asio::any_io_executor ioExecutor();
    // Asio's context of the pool: where I/O services (reactor, timers) of its executors live.
    boost::asio::execution_context& context();
    // A new serial executor (strand) over this pool.
    std::shared_ptr<SerialExecutor> makeSerial();
    // Waits until no work is left, then stops the threads.
    void join();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
    friend class SerialExecutor;
};

// Runs its work one item at a time, in posting order: the executor of one component. Operations of
// a component never run at the same time, but interleave wherever a coroutine waits.
class SerialExecutor : public IoExecutor {
public:
    // A strand over the shared pool.
    static std::shared_ptr<SerialExecutor> make();
    static std::shared_ptr<SerialExecutor> make(ThreadPool& pool);
    // Serialises work over any executor, for example a ManualExecutor in tests.
    static std::shared_ptr<SerialExecutor> over(ExecutorRef base);

protected:
    SerialExecutor() = default;
};

} // namespace TavikServices
