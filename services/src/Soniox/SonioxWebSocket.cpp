#include "Soniox/SonioxWebSocket.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <atomic>
#include <chrono>

#include "Async/Async.hpp"
#include "Async/UseTask.hpp"
#include "Http/URL.hpp"

namespace TavikServices {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using namespace std::chrono_literals;

constexpr std::size_t messageLimit = 1048576;

SonioxTransportError transportError(const std::exception& error) {
    return SonioxTransportError(std::string("WebSocket failed: ") + error.what());
}

template <class Layer>
class BeastSocket final : public SonioxSocket, public std::enable_shared_from_this<BeastSocket<Layer>> {
public:
    static constexpr bool secure = !std::is_same_v<Layer, beast::tcp_stream>;

    BeastSocket(ParsedURL url, std::shared_ptr<SerialExecutor> strand, std::shared_ptr<ssl::context> tls)
        : url_(std::move(url)), strand_(std::move(strand)), tls_(std::move(tls)), ws_(makeStream()) {}

    void open() {
        auto self = this->shared_from_this();
        connecting_ = spawn(strand_, [self] { return self->connect(); });
    }

    Async<void> sendText(std::string text) override { return write(std::move(text), true); }
    Async<void> sendBinary(std::string bytes) override { return write(std::move(bytes), false); }

    Async<std::string> receive() override {
        auto self = this->shared_from_this();
        co_await switchTo(strand_);
        co_await connected();
        beast::flat_buffer buffer;
        bool failed = false;
        std::string failure;
        try {
            co_await ws_.async_read(buffer, useTask);
        } catch (const boost::system::system_error& error) {
            failed = true;
            failure = error.what();
        }
        if (failed) throw SonioxTransportError("WebSocket receive failed: " + failure);
        co_return beast::buffers_to_string(buffer.data());
    }

    void close() override {
        if (closed_.exchange(true)) return;
        auto self = this->shared_from_this();
        spawn(strand_, [self] { return self->shutdown(); });
    }

private:
    websocket::stream<Layer> makeStream() {
        if constexpr (secure) return websocket::stream<Layer>(asIoExecutor(strand_), *tls_);
        else return websocket::stream<Layer>(asIoExecutor(strand_));
    }

    Async<void> connect() {
        asio::ip::tcp::resolver resolver(asIoExecutor(strand_));
        auto endpoints = co_await resolver.async_resolve(url_.host, std::to_string(url_.port), useTask);
        auto& tcp = beast::get_lowest_layer(ws_);
        tcp.expires_after(15s);
        co_await tcp.async_connect(endpoints, useTask);
        if constexpr (secure) {
            SSL* handle = ws_.next_layer().native_handle();
            // The certificate must name this host (or address); names also go out as SNI.
            boost::system::error_code notAddress;
            asio::ip::make_address(url_.host, notAddress);
            bool named = notAddress ? SSL_set_tlsext_host_name(handle, url_.host.c_str()) == 1 &&
                                          SSL_set1_host(handle, url_.host.c_str()) == 1
                                    : X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(handle), url_.host.c_str()) == 1;
            if (!named) throw SonioxTransportError("Cannot set the TLS peer name");
            co_await ws_.next_layer().async_handshake(ssl::stream_base::client, useTask);
        }
        tcp.expires_never();
        ws_.set_option(websocket::stream_base::timeout::suggested(beast::role_type::client));
        ws_.read_message_max(messageLimit);
        std::string host = url_.host + ":" + std::to_string(url_.port);
        co_await ws_.async_handshake(host, url_.target, useTask);
    }

    // Waits for the connection; its failure is every later operation's failure.
    Async<void> connected() {
        Task<void> connecting = connecting_;
        std::string failure;
        try {
            co_await connecting.value();
            co_return;
        } catch (const TaskCancelled&) {
            failure = "WebSocket closed before it was connected";
        } catch (const SonioxTransportError&) {
            throw;
        } catch (const std::exception& error) {
            failure = transportError(error).what();
        }
        throw SonioxTransportError(failure);
    }

    Async<void> write(std::string payload, bool text) {
        auto self = this->shared_from_this();
        co_await switchTo(strand_);
        if (closed_) throw SonioxTransportError("WebSocket is closed");
        co_await connected();
        ws_.text(text);
        std::string failure;
        try {
            co_await ws_.async_write(asio::buffer(payload), useTask);
            co_return;
        } catch (const boost::system::system_error& error) {
            failure = error.what();
        }
        throw SonioxTransportError("WebSocket send failed: " + failure);
    }

    Async<void> shutdown() {
        connecting_.cancel();
        if (ws_.is_open()) {
            beast::get_lowest_layer(ws_).expires_after(2s);
            try {
                websocket::close_reason reason(websocket::close_code::going_away);
                co_await ws_.async_close(reason, useTask);
            } catch (...) {
            }
        }
        boost::system::error_code ignored;
        beast::get_lowest_layer(ws_).socket().close(ignored);
    }

    ParsedURL url_;
    std::shared_ptr<SerialExecutor> strand_;
    std::shared_ptr<ssl::context> tls_;
    websocket::stream<Layer> ws_;
    Task<void> connecting_;
    std::atomic<bool> closed_{false};
};

std::shared_ptr<ssl::context> verifyingContext() {
    auto context = std::make_shared<ssl::context>(ssl::context::tls_client);
    context->set_default_verify_paths();
    context->set_verify_mode(ssl::verify_peer);
    return context;
}

} // namespace

SonioxConnect webSocketConnect(std::string streamURL) {
    auto url = parseURL(streamURL);
    return [url]() -> std::shared_ptr<SonioxSocket> {
        if (!url || (url->scheme != "ws" && url->scheme != "wss"))
            throw SonioxTransportError("The stream endpoint is not a WebSocket URL");
        auto strand = SerialExecutor::make();
        if (url->scheme == "wss") {
            auto socket = std::make_shared<BeastSocket<beast::ssl_stream<beast::tcp_stream>>>(*url, strand, verifyingContext());
            socket->open();
            return socket;
        }
        auto socket = std::make_shared<BeastSocket<beast::tcp_stream>>(*url, strand, nullptr);
        socket->open();
        return socket;
    };
}

} // namespace TavikServices
