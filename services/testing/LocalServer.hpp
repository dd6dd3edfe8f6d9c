#pragma once

// A small HTTP server on 127.0.0.1 for tests: it listens on a free port, serves every connection on
// its own thread and hands each request to the test's handler, which answers it, writes raw bytes,
// stalls, or takes the socket over (for example for a WebSocket upgrade). One request per
// connection; the server closes the connection when the handler returns.

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace tavik::testing {

using HttpRequest = boost::beast::http::request<boost::beast::http::string_body>;

// What the server saw of one request.
struct RecordedRequest {
    std::string method;
    std::string target;
    std::map<std::string, std::string> headers; // names in lower case
    std::string body;

    // The header's value, or "" when absent.
    std::string header(std::string_view lowerCaseName) const;
};

class LocalServer;

// One request being served, on its connection's thread.
class Exchange {
public:
    Exchange(LocalServer& server, boost::asio::ip::tcp::socket& socket, HttpRequest request)
        : server_(server), socket_(socket), request_(std::move(request)) {}

    const HttpRequest& request() const noexcept { return request_; }
    boost::asio::ip::tcp::socket& socket() noexcept { return socket_; }

    // A complete response. Content-Length is declared unless `declareLength` is false (the body then
    // ends when the connection closes).
    void respond(int status, std::string_view body, std::vector<std::pair<std::string, std::string>> headers = {},
                 bool declareLength = true);
    // Bytes exactly as given; false once the client has gone.
    bool writeRaw(std::string_view bytes);
    // Blocks until the server stops or `limit` passes; true when the server is stopping.
    bool waitForStop(std::chrono::milliseconds limit = std::chrono::milliseconds(60000));

private:
    LocalServer& server_;
    boost::asio::ip::tcp::socket& socket_;
    HttpRequest request_;
};

class LocalServer {
public:
    using Handler = std::function<void(Exchange&)>;
    // Gets each connection's socket before anything is read (for TLS, say).
    using RawHandler = std::function<void(boost::asio::ip::tcp::socket&)>;

    explicit LocalServer(Handler handler);
    explicit LocalServer(RawHandler handler);
    ~LocalServer(); // stop()
    LocalServer(const LocalServer&) = delete;
    LocalServer& operator=(const LocalServer&) = delete;

    std::uint16_t port() const noexcept { return port_; }
    // "http://127.0.0.1:<port>" followed by `path`.
    std::string url(std::string_view path = "/") const;
    // Same with the given scheme, for example "ws".
    std::string url(std::string_view scheme, std::string_view path) const;

    // Every request received so far, in arrival order.
    std::vector<RecordedRequest> requests() const;
    std::size_t connectionCount() const;

    // Closes the listener and every open connection, wakes stalled handlers and joins all threads.
    void stop();
    bool stopping() const;

private:
    friend class Exchange;
    void acceptLoop();
    void serve(std::shared_ptr<boost::asio::ip::tcp::socket> socket);
    bool waitForStop(std::chrono::milliseconds limit);
    void listen();

    Handler handler_;
    RawHandler rawHandler_;
    boost::asio::io_context context_;
    std::unique_ptr<boost::asio::ip::tcp::acceptor> acceptor_;
    std::uint16_t port_ = 0;

    mutable std::mutex mutex_;
    std::condition_variable stopSignal_;
    bool stopping_ = false;
    std::vector<RecordedRequest> requests_;
    std::vector<std::shared_ptr<boost::asio::ip::tcp::socket>> sockets_;
    std::vector<std::thread> connections_;
    std::size_t connectionCount_ = 0;
    std::thread acceptorThread_;
};

} // namespace tavik::testing
