/*
 * Carries a stream's messages over a Beast WebSocket, on plain TCP or TLS. The connect function
 * parses the URL once, and each call to its result creates a socket on a strand of its own and
 * starts connecting at once. Sends and receives move to that strand and wait for the shared
 * connecting task before they touch the WebSocket. Closing may start on any thread: an atomic flag
 * lets the first call through, and the shutdown itself runs on the strand.
 */
#include "Soniox/SonioxWebSocket.hpp"

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <array>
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

using error_code = boost::system::error_code;

// The bytes under the WebSocket: TCP, or TLS over TCP, behind one type. Beast's WebSocket
// operations are then compiled once instead of once per layer, which halves this file's build.
class ByteStream {
public:
    using executor_type = asio::any_io_executor;
    using IoHandler = asio::any_completion_handler<void(error_code, std::size_t)>;
    using DoneHandler = asio::any_completion_handler<void(error_code)>;

    explicit ByteStream(executor_type executor) : tcp_(std::make_unique<beast::tcp_stream>(std::move(executor))) {}
    ByteStream(executor_type executor, ssl::context& tls)
        : tls_(std::make_unique<beast::ssl_stream<beast::tcp_stream>>(std::move(executor), tls)) {}

    executor_type get_executor() { return tcp().get_executor(); }
    // The TCP layer in either mode; deadlines, connecting and closing go through it.
    beast::tcp_stream& tcp() { return tls_ ? beast::get_lowest_layer(*tls_) : *tcp_; }
    // Null for a plain connection, which is how connect() knows to leave out the TLS handshake.
    beast::ssl_stream<beast::tcp_stream>* tls() { return tls_.get(); }

    // A partial read or write is what read_some and write_some may do: the read fills the first
    // buffer, the write gathers the first few.
    template <class Buffers, class Token>
    auto async_read_some(const Buffers& buffers, Token&& token) {
        // Empty buffers are passed over: for sizes 0, 512 and 1024 the read fills the 512. If all
        // are empty, the read has size zero.
        asio::mutable_buffer first;
        for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers); ++it)
            if (first = *it; first.size() > 0) break;
        // The buffer travels as an argument, so an operation that its token starts later does not
        // depend on the caller's sequence.
        return asio::async_initiate<Token, void(error_code, std::size_t)>(
            [this](IoHandler handler, asio::mutable_buffer buffer) { readSome(buffer, std::move(handler)); }, token, first);
    }

    template <class Buffers, class Token>
    auto async_write_some(const Buffers& buffers, Token&& token) {
        // Takes up to eight non-empty buffers in order. Of twelve, the first eight go out, and the
        // smaller byte count tells the caller to write the rest. Unused slots stay empty.
        Gather gathered{};
        std::size_t count = 0;
        for (auto it = asio::buffer_sequence_begin(buffers);
             it != asio::buffer_sequence_end(buffers) && count < gathered.size(); ++it)
            if (asio::const_buffer buffer = *it; buffer.size() > 0) gathered[count++] = buffer;
        return asio::async_initiate<Token, void(error_code, std::size_t)>(
            [this](IoHandler handler, const Gather& gathered) { writeSome(gathered, std::move(handler)); }, token,
            gathered);
    }

    // Beast finds this function and async_teardown by argument lookup; a custom layer under its
    // WebSocket must supply both.
    friend void beast_close_socket(ByteStream& stream) { beast::close_socket(stream.tcp()); }

    template <class Handler>
    friend void async_teardown(beast::role_type role, ByteStream& stream, Handler&& handler) {
        stream.teardown(role, DoneHandler(std::forward<Handler>(handler)));
    }

private:
    using Gather = std::array<asio::const_buffer, 8>;

    // Erased handlers are bound to the stream's executor before they reach Beast and Asio, whose
    // operations post with blocking.never: an erased handler's own executor does not offer it in
    // this Asio. The WebSocket's operations run on the stream's executor anyway.
    template <class Handler>
    auto bound(Handler handler) {
        return asio::bind_executor(get_executor(), std::move(handler));
    }
    void readSome(asio::mutable_buffer buffer, IoHandler handler) {
        if (tls_) tls_->async_read_some(buffer, bound(std::move(handler)));
        else tcp_->async_read_some(buffer, bound(std::move(handler)));
    }
    void writeSome(const Gather& buffers, IoHandler handler) {
        if (tls_) tls_->async_write_some(buffers, bound(std::move(handler)));
        else tcp_->async_write_some(buffers, bound(std::move(handler)));
    }
    void teardown(beast::role_type role, DoneHandler handler) {
        using websocket::async_teardown;
        if (tls_) async_teardown(role, *tls_, bound(std::move(handler)));
        else async_teardown(role, tcp_->socket(), bound(std::move(handler)));
    }

    // Exactly one of these two is set, by the constructor used. Holding them by pointer keeps the
    // layers at a fixed address when the ByteStream is moved into the WebSocket.
    std::unique_ptr<beast::tcp_stream> tcp_;
    std::unique_ptr<beast::ssl_stream<beast::tcp_stream>> tls_;
};

// Must be owned by a shared_ptr, since its operations hold a reference to themselves until they
// end.
class BeastSocket final : public SonioxSocket, public std::enable_shared_from_this<BeastSocket> {
public:
    BeastSocket(ParsedURL url, std::shared_ptr<SerialExecutor> strand, std::shared_ptr<ssl::context> tls)
        : url_(std::move(url)), strand_(std::move(strand)), tls_(std::move(tls)), ws_(makeStream()) {}

    // Separate from the constructor because shared_from_this() needs an existing owner. It has to
    // run before the first send or receive, which wait on connecting_.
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
        // Only transport errors are converted; other exceptions, such as a cancellation, pass
        // through unchanged.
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
        // Later calls do nothing; the first starts one shutdown task, which keeps the socket alive
        // until it is done.
        if (closed_.exchange(true)) return;
        auto self = this->shared_from_this();
        spawn(strand_, [self] { return self->shutdown(); });
    }

private:
    ByteStream makeStream() {
        if (tls_) return ByteStream(asIoExecutor(strand_), *tls_);
        return ByteStream(asIoExecutor(strand_));
    }

    // Resolves, connects, then performs the TLS and WebSocket handshakes. Whatever it throws stays
    // in connecting_ and reaches senders and receivers through connected().
    Async<void> connect() {
        asio::ip::tcp::resolver resolver(asIoExecutor(strand_));
        auto endpoints = co_await resolver.async_resolve(url_.host, std::to_string(url_.port), useTask);
        auto& tcp = ws_.next_layer().tcp();
        // One deadline covers the TCP connection and the TLS handshake together; name resolution
        // has already finished.
        tcp.expires_after(15s);
        co_await tcp.async_connect(endpoints, useTask);
        if (auto* tls = ws_.next_layer().tls()) {
            SSL* handle = tls->native_handle();
            // The certificate must name this host (or address); names also go out as SNI.
            boost::system::error_code notAddress;
            asio::ip::make_address(url_.host, notAddress);
            bool named = notAddress ? SSL_set_tlsext_host_name(handle, url_.host.c_str()) == 1 &&
                                          SSL_set1_host(handle, url_.host.c_str()) == 1
                                    : X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(handle), url_.host.c_str()) == 1;
            if (!named) throw SonioxTransportError("Cannot set the TLS peer name");
            co_await tls->async_handshake(ssl::stream_base::client, useTask);
        }
        // The TCP deadline is switched off before the WebSocket's own timeouts take over, because
        // the two would interfere.
        tcp.expires_never();
        ws_.set_option(websocket::stream_base::timeout::suggested(beast::role_type::client));
        ws_.read_message_max(messageLimit);
        std::string host = url_.host + ":" + std::to_string(url_.port);
        co_await ws_.async_handshake(host, url_.target, useTask);
    }

    // Waits for the connection; its failure is every later operation's failure.
    Async<void> connected() {
        // A copy of the task handle, so a sender and a receiver can both wait for the same
        // connection attempt.
        Task<void> connecting = connecting_;
        std::string failure;
        try {
            co_await connecting.value();
            co_return;
        } catch (const TaskCancelled&) {
            // shutdown() cancels the connecting task; a waiting operation reports that as a
            // transport failure, not as a cancellation.
            failure = "WebSocket closed before it was connected";
        } catch (const SonioxTransportError&) {
            // Already in the right form, such as the peer name failure, so its text is kept.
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
        // The text flag belongs to the whole WebSocket, so it is set right before the write with
        // no wait between. Two senders at once could mix up their message types.
        ws_.text(text);
        std::string failure;
        try {
            // The buffer only points at the payload, which lives in this coroutine's frame until
            // the write completes.
            co_await ws_.async_write(asio::buffer(payload), useTask);
            co_return;
        } catch (const boost::system::system_error& error) {
            failure = error.what();
        }
        throw SonioxTransportError("WebSocket send failed: " + failure);
    }

    // Stops a pending connection, tries an orderly close on an open WebSocket, then closes the TCP
    // socket in any case.
    Async<void> shutdown() {
        connecting_.cancel();
        // True only after the WebSocket handshake; before that there is nobody to send a close
        // frame to.
        if (ws_.is_open()) {
            ws_.next_layer().tcp().expires_after(2s);
            try {
                websocket::close_reason reason(websocket::close_code::going_away);
                co_await ws_.async_close(reason, useTask);
            } catch (...) {
            }
        }
        boost::system::error_code ignored;
        // Reached even when the orderly close fails, and makes operations still waiting on the
        // socket fail.
        ws_.next_layer().tcp().socket().close(ignored);
    }

    ParsedURL url_;
    std::shared_ptr<SerialExecutor> strand_;
    std::shared_ptr<ssl::context> tls_;
    // Must stay below strand_ and tls_: makeStream() reads both while this member is initialised.
    websocket::stream<ByteStream> ws_;
    Task<void> connecting_;
    // Atomic because close() sets it from any thread while write() reads it on the strand.
    std::atomic<bool> closed_{false};
};

// Checks the certificate chain against the system's default authorities; connect() adds the name
// check for each connection.
std::shared_ptr<ssl::context> verifyingContext() {
    auto context = std::make_shared<ssl::context>(ssl::context::tls_client);
    context->set_default_verify_paths();
    context->set_verify_mode(ssl::verify_peer);
    return context;
}

} // namespace

// A bad URL is not reported here: each call of the returned function throws SonioxTransportError
// instead.
SonioxConnect webSocketConnect(std::string streamURL) {
    auto url = parseURL(streamURL);
    return [url]() -> std::shared_ptr<SonioxSocket> {
        if (!url || (url->scheme != "ws" && url->scheme != "wss"))
            throw SonioxTransportError("The stream endpoint is not a WebSocket URL");
        auto strand = SerialExecutor::make();
        // The null context for "ws" makes the socket build its stream on plain TCP.
        auto socket = std::make_shared<BeastSocket>(*url, strand, url->scheme == "wss" ? verifyingContext() : nullptr);
        socket->open();
        return socket;
    };
}

} // namespace TavikServices
