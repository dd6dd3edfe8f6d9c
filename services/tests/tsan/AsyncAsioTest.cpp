// Asio and Beast code on the async layer's executors, awaited with the task's cancellation.
#include "Async/Async.hpp"
#include "Async/UseTask.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/stream.hpp>

using namespace TavikServices;
using namespace std::chrono_literals;
namespace asio = boost::asio;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;

namespace {

// Serves one connection and one message. Holding the acceptor by shared pointer keeps it alive in
// the coroutine while the accept is pending.
Async<void> echoOnce(std::shared_ptr<tcp::acceptor> acceptor) {
    tcp::socket socket = co_await acceptor->async_accept(useTask);
    websocket::stream<boost::beast::tcp_stream> ws(std::move(socket));
    // The TCP connection is already accepted; this second accept answers the WebSocket upgrade,
    // which must finish before messages can be read.
    co_await ws.async_accept(useTask);
    boost::beast::flat_buffer buffer;
    co_await ws.async_read(buffer, useTask);
    // Echoes the message in the kind it came in, text or binary.
    ws.text(ws.got_text());
    co_await ws.async_write(buffer.data(), useTask);
}

} // namespace

TEST(AsyncAsioTest, BeastWebSocketRunsOnStrandsWithUseTask) {
    ThreadPool pool(2);
    auto serverStrand = pool.makeSerial();
    auto clientStrand = pool.makeSerial();
    // Port 0 lets the system pick a free port, read back below. The acceptor listens once
    // constructed, so the client may connect before the server coroutine reaches its accept.
    auto acceptor = std::make_shared<tcp::acceptor>(serverStrand->ioExecutor(), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    auto port = acceptor->local_endpoint().port();
    auto server = spawn(serverStrand, echoOnce(acceptor));

    auto client = spawn(clientStrand, [clientStrand, port]() -> Async<std::string> {
        websocket::stream<boost::beast::tcp_stream> ws(clientStrand->ioExecutor());
        tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), port);
        co_await boost::beast::get_lowest_layer(ws).async_connect(endpoint, useTask);
        co_await ws.async_handshake("127.0.0.1", "/", useTask);
        std::string text = "hello";
        std::size_t written = co_await ws.async_write(asio::buffer(text), useTask);
        EXPECT_EQ(written, text.size());
        // After awaiting an Asio operation the coroutine must be back on its own strand, not
        // merely on some pool thread.
        EXPECT_TRUE(clientStrand->runningInThisThread());
        boost::beast::flat_buffer buffer;
        co_await ws.async_read(buffer, useTask);
        co_return boost::beast::buffers_to_string(buffer.data());
    });
    EXPECT_EQ(client.get(), "hello");
    // Waits for the server too, so an exception thrown in its coroutine fails the test.
    server.get();
}

TEST(AsyncAsioTest, CancellingTheTaskCancelsTheAsioOperation) {
    ThreadPool pool(2);
    auto strand = pool.makeSerial();
    auto acceptor = std::make_shared<tcp::acceptor>(strand->ioExecutor(), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    auto timerWait = spawn(strand, [strand]() -> Async<void> {
        // An hour-long timer, like an accept that nobody connects to, cannot finish during the
        // test, so a prompt return from get() has to come from the cancellation.
        asio::steady_timer timer(strand->ioExecutor(), 1h);
        co_await timer.async_wait(useTask);
    });
    auto acceptWait = spawn(strand, [acceptor]() -> Async<void> { co_await acceptor->async_accept(useTask); });
    // The cancels may arrive before or after the coroutines begin waiting; TaskCancelled is
    // expected either way.
    timerWait.cancel();
    acceptWait.cancel();
    EXPECT_THROW(timerWait.get(), TaskCancelled);
    EXPECT_THROW(acceptWait.get(), TaskCancelled);
}

TEST(AsyncAsioTest, OperationErrorsAreThrownAsSystemErrors) {
    ThreadPool pool(2);
    auto strand = pool.makeSerial();
    // A port that was open a moment ago and is closed now refuses the connection.
    tcp::endpoint endpoint;
    {
        // The inner scope closes the acceptor, so its address must be copied out before the block
        // ends.
        tcp::acceptor acceptor(strand->ioExecutor(), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
        endpoint = acceptor.local_endpoint();
    }
    auto task = spawn(strand, [strand, endpoint]() -> Async<void> {
        tcp::socket socket(strand->ioExecutor());
        co_await socket.async_connect(endpoint, useTask);
    });
    try {
        task.get();
        FAIL() << "connected to a closed port";
    } catch (const boost::system::system_error& error) {
        EXPECT_EQ(error.code(), asio::error::connection_refused);
    }
}

TEST(AsyncAsioTest, TheAsioFaceOfASerialQueuePostsToItsBase) {
    auto base = std::make_shared<ManualExecutor>();
    auto serial = SerialExecutor::over(base);
    int ran = 0;
    // Adds 1 on the serial executor and 100 off it. With the 10 from the base post, 11 proves that
    // both ran and the first ran in the right place; a wrong place would give 110.
    asio::post(serial->ioExecutor(), [&] { ran += serial->runningInThisThread() ? 1 : 100; });
    asio::post(asIoExecutor(base), [&] { ran += 10; });
    EXPECT_EQ(ran, 0) << "Asio never runs the work inline";
    base->runUntilIdle();
    EXPECT_EQ(ran, 11);
}
