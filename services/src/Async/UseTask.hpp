#pragma once

// Awaiting Asio and Beast operations inside tasks, with the task's cancellation:
//
//   boost::beast::websocket::stream<boost::beast::tcp_stream> ws(asIoExecutor(strand));
//   co_await ws.async_handshake(host, "/", useTask);
//   std::size_t n = co_await ws.async_read(buffer, useTask);
//
//  - The operation starts when awaited. The await returns what the operation completes with, less
//    its leading error code (nothing, one value, or a tuple of values); an error code is thrown as
//    boost::system::system_error.
//  - Cancelling the task emits a terminal cancellation on the operation's cancellation slot; the
//    emission is posted to the operation's executor, as Asio requires, and the await then throws
//    TaskCancelled.
//  - An I/O object is used only from its own executor: construct it on the task's executor
//    (`asIoExecutor`) or on a strand it alone uses.

#include <atomic>
#include <memory>
#include <tuple>
#include <type_traits>
#include <utility>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/system_error.hpp>

#include "Async/Executors.hpp"
#include "Async/Task.hpp"

namespace TavikServices {

// The completion token that makes an Asio operation an awaitable `Async`.
struct UseTask {};
inline constexpr UseTask useTask{};

namespace detail {

template <class... Values>
struct IoValues {
    using type = std::tuple<Values...>;
};
template <>
struct IoValues<> {
    using type = void;
};
template <class Value>
struct IoValues<Value> {
    using type = Value;
};

template <class... Args>
struct IoOutcome {
    static constexpr bool hasErrorCode = false;
    using type = typename IoValues<std::decay_t<Args>...>::type;
};
template <class Code, class... Rest>
    requires std::is_same_v<std::decay_t<Code>, boost::system::error_code>
struct IoOutcome<Code, Rest...> {
    static constexpr bool hasErrorCode = true;
    using type = typename IoValues<std::decay_t<Rest>...>::type;
};

struct IoCancellation {
    boost::asio::cancellation_signal signal;
    std::atomic<bool> requested{false};
};

// The completion handler given to the operation: carries the cancellation slot and completes on the
// operation's executor, where the slot may be touched.
template <class Result, class... Args>
struct IoHandler {
    using executor_type = boost::asio::any_io_executor;
    using cancellation_slot_type = boost::asio::cancellation_slot;

    Continuation<Result> continuation;
    std::shared_ptr<IoCancellation> cancellation;
    executor_type executor;

    executor_type get_executor() const noexcept { return executor; }
    cancellation_slot_type get_cancellation_slot() const noexcept { return cancellation->signal.slot(); }

    void operator()(Args... args) {
        cancellation->signal.slot().clear();
        deliver(std::forward<Args>(args)...);
    }

private:
    template <class... Values>
    void deliver(Values&&... values) {
        if constexpr (IoOutcome<Args...>::hasErrorCode) {
            deliverChecked(std::forward<Values>(values)...);
        } else {
            resumeWith(std::forward<Values>(values)...);
        }
    }
    template <class... Values>
    void deliverChecked(const boost::system::error_code& code, Values&&... values) {
        if (code) {
            if (code == boost::asio::error::operation_aborted && cancellation->requested.load())
                continuation.resumeThrowing(TaskCancelled());
            else
                continuation.resumeThrowing(boost::system::system_error(code));
            return;
        }
        resumeWith(std::forward<Values>(values)...);
    }
    template <class... Values>
    void resumeWith(Values&&... values) {
        if constexpr (sizeof...(Values) == 0)
            continuation.resume();
        else if constexpr (sizeof...(Values) == 1)
            continuation.resume(std::forward<Values>(values)...);
        else
            continuation.resume(Result(std::forward<Values>(values)...));
    }
};

template <class Result, class... Args, class Initiation, class... InitArgs>
Async<Result> awaitIo(Initiation initiation, InitArgs... args) {
    checkCancellation();
    ExecutorRef own = co_await currentExecutor();
    boost::asio::any_io_executor executor = boost::asio::get_associated_executor(initiation, asIoExecutor(own));
    auto cancellation = std::make_shared<IoCancellation>();
    CancellationHandler onCancel([cancellation, executor] {
        cancellation->requested = true;
        boost::asio::post(executor, [cancellation] { cancellation->signal.emit(boost::asio::cancellation_type::terminal); });
    });
    auto registrar = [&](Continuation<Result> continuation) {
        IoHandler<Result, Args...> handler{continuation, cancellation, executor};
        std::move(initiation)(std::move(handler), std::move(args)...);
    };
    if constexpr (std::is_void_v<Result>)
        co_await suspendWith<void>(registrar);
    else
        co_return co_await suspendWith<Result>(registrar);
}

} // namespace detail
} // namespace TavikServices

template <class... Args>
struct boost::asio::async_result<TavikServices::UseTask, void(Args...)> {
    using Result = typename TavikServices::detail::IoOutcome<Args...>::type;
    using return_type = TavikServices::Async<Result>;

    template <class Initiation, class... InitArgs>
    static return_type initiate(Initiation&& initiation, TavikServices::UseTask, InitArgs&&... args) {
        return TavikServices::detail::awaitIo<Result, Args...>(std::forward<Initiation>(initiation),
                                                                std::forward<InitArgs>(args)...);
    }
};
