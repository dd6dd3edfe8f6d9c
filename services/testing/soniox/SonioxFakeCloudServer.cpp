/*
 * Exposes a FakeCloud over real loopback sockets. serve() routes by request target: it answers the
 * key request with JSON, upgrades the stream request to a WebSocket, and gives anything else a
 * 404. After an upgrade it loops, passing each message to the cloud and writing the replies back
 * before reading the next.
 */
#include "SonioxFakeCloudServer.hpp"

#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include <sys/socket.h>

namespace TavikServices::testing {

namespace websocket = boost::beast::websocket;

FakeCloudServer::FakeCloudServer(std::shared_ptr<FakeCloud> cloud)
    : cloud_(std::move(cloud)), server_([this](tavik::testing::Exchange& exchange) { serve(exchange); }) {}

SonioxEndpoints FakeCloudServer::endpoints() const {
    return SonioxEndpoints{server_.url("/api/speech-to-text"), "http://127.0.0.1", server_.url("ws", "/transcribe-websocket")};
}

void FakeCloudServer::serve(tavik::testing::Exchange& exchange) {
    const auto& request = exchange.request();
    if (request.target() == "/api/speech-to-text") {
        auto expires = tavik::platform::Clock::wall()->now() + std::chrono::hours(1);
        exchange.respond(200, R"({"apiKey":"fake-key","expiresAt":")" + internetDateTime(expires) + R"("})");
        return;
    }
    if (request.target() != "/transcribe-websocket" || !websocket::is_upgrade(request)) {
        exchange.respond(404, "");
        return;
    }
    websocket::stream<boost::asio::ip::tcp::socket&> ws(exchange.socket());
    boost::system::error_code error;
    // The upgrade request has already been read from the socket, so it is handed over here.
    ws.accept(request, error);
    if (error) return;
    // Opened only after a successful upgrade, so failed attempts don't shift the indices that
    // faults are keyed by.
    std::size_t index = cloud_->open();
    for (;;) {
        // A read appends to its buffer, so each message gets a fresh one.
        boost::beast::flat_buffer buffer;
        ws.read(buffer, error);
        // An orderly close by the client also arrives as an error.
        if (error) {
            cloud_->clientClosed(index);
            return;
        }
        std::string payload = boost::beast::buffers_to_string(buffer.data());
        for (auto& reply : cloud_->receive(index, ws.got_text(), payload)) {
            if (reply.close) {
                ::shutdown(exchange.socket().native_handle(), SHUT_RDWR); // abrupt: no close frame
                return;
            }
            ws.text(true);
            ws.write(boost::asio::buffer(reply.bytes), error);
            if (error) return;
        }
    }
}

} // namespace TavikServices::testing
