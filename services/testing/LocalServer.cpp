/*
 * Serves loopback connections with blocking socket calls: one thread accepts, and each accepted
 * socket gets its own thread, which reads and records a request and runs the handler, or passes
 * the socket straight to a raw handler. The mutex guards the stop flag, the recorded requests and
 * the lists of sockets and connection threads. Stopping sets the flag, shuts the sockets down so
 * that blocked calls return, and joins the acceptor before the connection threads.
 */
#include "LocalServer.hpp"

#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>

#include <sys/socket.h>

#include <algorithm>
#include <cctype>

namespace tavik::testing {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using asio::ip::tcp;

// The lookup is exact, so a name with capitals finds nothing. A header sent with an empty value
// looks the same as an absent one.
std::string RecordedRequest::header(std::string_view lowerCaseName) const {
    auto it = headers.find(std::string(lowerCaseName));
    return it == headers.end() ? std::string() : it->second;
}

void Exchange::respond(int status, std::string_view body, std::vector<std::pair<std::string, std::string>> headers,
                       bool declareLength) {
    std::string text = "HTTP/1.1 " + std::to_string(status) + " " +
                       std::string(http::obsolete_reason(static_cast<http::status>(status))) + "\r\n";
    for (const auto& [name, value] : headers) text += name + ": " + value + "\r\n";
    // The length counts bytes, not characters: "é" in UTF-8 declares 2.
    if (declareLength) text += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    text += "Connection: close\r\n\r\n";
    text += body;
    writeRaw(text);
}

bool Exchange::writeRaw(std::string_view bytes) {
    boost::system::error_code error;
    // The error_code overload reports a failed write instead of throwing on the connection's
    // thread.
    asio::write(socket_, asio::buffer(bytes.data(), bytes.size()), error);
    return !error;
}

bool Exchange::waitForStop(std::chrono::milliseconds limit) { return server_.waitForStop(limit); }

LocalServer::LocalServer(Handler handler) : handler_(std::move(handler)) { listen(); }

LocalServer::LocalServer(RawHandler handler) : rawHandler_(std::move(handler)) { listen(); }

void LocalServer::listen() {
    // Port 0 lets the system pick a free port, which is read back before the thread starts. The
    // acceptor is already listening here, so a client may connect before the first accept call.
    acceptor_ = std::make_unique<tcp::acceptor>(context_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    port_ = acceptor_->local_endpoint().port();
    acceptorThread_ = std::thread([this] { acceptLoop(); });
}

LocalServer::~LocalServer() { stop(); }

std::string LocalServer::url(std::string_view path) const { return url("http", path); }

std::string LocalServer::url(std::string_view scheme, std::string_view path) const {
    return std::string(scheme) + "://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

std::vector<RecordedRequest> LocalServer::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

std::size_t LocalServer::connectionCount() const {
    std::lock_guard lock(mutex_);
    return connectionCount_;
}

bool LocalServer::stopping() const {
    std::lock_guard lock(mutex_);
    return stopping_;
}

bool LocalServer::waitForStop(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    // The predicate is tested before waiting, so a call made after the stop returns at once; on a
    // timeout the result is the flag's value at that moment.
    return stopSignal_.wait_for(lock, limit, [&] { return stopping_; });
}

void LocalServer::stop() {
    std::vector<std::thread> threads;
    {
        std::lock_guard lock(mutex_);
        if (stopping_ && !acceptorThread_.joinable()) return;
        stopping_ = true;
        // shutdown(2) wakes threads blocked on these descriptors; closing happens on their own threads.
        ::shutdown(acceptor_->native_handle(), SHUT_RDWR);
        for (auto& socket : sockets_) ::shutdown(socket->native_handle(), SHUT_RDWR);
    }
    stopSignal_.notify_all();
    // Once the acceptor has ended, no connection thread can be added, so the swap below takes them
    // all.
    if (acceptorThread_.joinable()) acceptorThread_.join();
    {
        std::lock_guard lock(mutex_);
        threads.swap(connections_);
    }
    // Joined without the mutex, because serve() needs it to close its socket and would otherwise
    // block forever.
    for (auto& thread : threads) thread.join();
}

void LocalServer::acceptLoop() {
    for (;;) {
        auto socket = std::make_shared<tcp::socket>(context_);
        boost::system::error_code error;
        acceptor_->accept(*socket, error);
        // Held from the flag check through registration: either stop() came first and the
        // connection is dropped, or its socket is listed before stop() walks the list.
        std::lock_guard lock(mutex_);
        if (stopping_) return;
        if (error) continue;
        ++connectionCount_;
        sockets_.push_back(socket);
        connections_.emplace_back([this, socket] { serve(socket); });
    }
}

void LocalServer::serve(std::shared_ptr<tcp::socket> socket) {
    boost::beast::flat_buffer buffer;
    HttpRequest request;
    boost::system::error_code error;
    if (rawHandler_) rawHandler_(*socket);
    else http::read(*socket, buffer, request, error);
    // A raw handler leaves the error clear, so it has to be tested for separately.
    if (!error && !rawHandler_) {
        RecordedRequest recorded{std::string(request.method_string()), std::string(request.target()), {}, request.body()};
        for (const auto& field : request) {
            std::string name(field.name_string());
            std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
            // Assignment keeps the last value when a field name is repeated.
            recorded.headers[name] = std::string(field.value());
        }
        {
            std::lock_guard lock(mutex_);
            // Recorded before the handler runs, so a test can see the request while its handler is
            // still stalled.
            requests_.push_back(std::move(recorded));
        }
        Exchange exchange(*this, *socket, std::move(request));
        handler_(exchange);
    }
    socket->shutdown(tcp::socket::shutdown_both, error);
    std::lock_guard lock(mutex_);
    // Closed under the lock so stop() never shuts down a descriptor number that was reused.
    socket->close(error);
    sockets_.erase(std::find(sockets_.begin(), sockets_.end(), socket));
}

} // namespace tavik::testing
