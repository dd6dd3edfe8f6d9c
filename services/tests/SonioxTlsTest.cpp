/*
 * Exercises the real WebSocket transport over loopback, both plain and with TLS. An echo server in
 * the same process plays the peer, while a scoped helper decides whether its self-signed
 * certificate is trusted. The tests cover certificate and host name checks, the server name sent
 * in the handshake, large messages and the ways a waiting receive can end. Trust has to be in
 * place before a connection is made, because it is set through the process environment.
 */
#include <gtest/gtest.h>

#include <boost/asio/ssl.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>

#include "Async/Async.hpp"
#include "LocalServer.hpp"
#include "TlsLocalServer.hpp"
#include "Soniox/SonioxWebSocket.hpp"
#include "test_support/TemporaryFolder.hpp"

using namespace TavikServices;
namespace ssl = boost::asio::ssl;
namespace websocket = boost::beast::websocket;

namespace {

using Certificate = tavik::testing::TestCertificate;

Certificate selfSigned(const std::string& host) {
    return tavik::testing::selfSignedCertificate(host);
}

// A ws:// server on 127.0.0.1, or wss:// with `certificate`, that echoes the first message, then
// waits for the next one; it records the server name each TLS client asked for.
struct EchoServer {
    explicit EchoServer(std::optional<Certificate> certificate = std::nullopt)
        : server([this, certificate](boost::asio::ip::tcp::socket& socket) {
              if (!certificate) return serve(socket);
              ssl::context context(ssl::context::tls_server);
              context.use_certificate_chain(boost::asio::buffer(certificate->certificate));
              context.use_private_key(boost::asio::buffer(certificate->key), ssl::context::pem);
              ssl::stream<boost::asio::ip::tcp::socket&> tls(socket, context);
              boost::system::error_code error;
              tls.handshake(ssl::stream_base::server, error);
              {
                  // Read even when the handshake failed, so refused clients are recorded too. A
                  // client that sent no name is stored as an empty string.
                  const char* name = SSL_get_servername(tls.native_handle(), TLSEXT_NAMETYPE_host_name);
                  std::lock_guard lock(mutex);
                  serverNames.push_back(name ? name : "");
              }
              if (!error) serve(tls);
          }) {}

    // Works on the bare socket and on the TLS stream alike, so both layers meet the same peer
    // behaviour.
    template <class Stream>
    void serve(Stream& stream) {
        websocket::stream<Stream&> ws(stream);
        boost::system::error_code error;
        ws.accept(error);
        boost::beast::flat_buffer buffer;
        ws.read(buffer, error);
        if (error) return;
        // Answers with the same kind of message, text or binary, as the one received.
        ws.text(ws.got_text());
        ws.write(buffer.data(), error);
        buffer.clear();
        // Holds the connection open without sending anything, which gives the client the quiet
        // peer that the waiting receive needs.
        ws.read(buffer, error);
    }

    std::mutex mutex;
    std::vector<std::string> serverNames;
    // Declared last so that the mutex and the name list exist before a handler can run, and
    // outlive the server on destruction.
    tavik::testing::LocalServer server;
};

// Trusts `certificate` through OpenSSL's SSL_CERT_FILE while alive.
struct TrustedCertificate {
    explicit TrustedCertificate(const Certificate& certificate) {
        // The temporary stream is closed at the end of this statement, so the file is complete
        // before the variable points to it.
        std::ofstream(path) << certificate.certificate;
        ::setenv("SSL_CERT_FILE", path.c_str(), 1);
    }
    // Removes the variable rather than restoring an earlier value, so two of these must not be
    // alive at once.
    ~TrustedCertificate() { ::unsetenv("SSL_CERT_FILE"); }
    tavik::test_support::TemporaryFolder folder{"tavik-tls"};
    // Built from folder, so it must stay declared after it.
    std::filesystem::path path = folder / "trusted.pem";
};

// Sends one message and returns the echo; throws the transport's failure.
std::string echo(const std::string& url) {
    // webSocketConnect returns a factory; the second pair of parentheses creates the socket.
    auto socket = webSocketConnect(url)();
    auto task = spawn(SerialExecutor::make(), [socket]() -> Async<std::string> {
        co_await socket->sendText("hello");
        co_return co_await socket->receive();
    });
    std::string reply = task.get();
    socket->close();
    return reply;
}

} // namespace

// The same server is dialled three times: untrusted, trusted, and trusted under a name the
// certificate does not cover. Only the second may succeed, so neither trust nor a working server
// is enough by itself.
TEST(SonioxTls, PeersAreVerifiedByCertificateAndHostNameWithSNI) {
    Certificate certificate = selfSigned("localhost");
    EchoServer server(certificate);
    std::string port = std::to_string(server.server.port());

    // Not in the CA store: refused.
    EXPECT_THROW(echo("wss://localhost:" + port + "/transcribe-websocket"), SonioxTransportError);
    {
        TrustedCertificate trusted(certificate);
        EXPECT_EQ(echo("wss://localhost:" + port + "/transcribe-websocket"), "hello");
        // Trusted, but issued for another name than the one dialled.
        EXPECT_THROW(echo("wss://127.0.0.1:" + port + "/transcribe-websocket"), SonioxTransportError);
    }
    server.server.stop();
    std::lock_guard lock(server.mutex);
    // All three attempts count, including the two refused ones, because the name is recorded
    // before the handshake result is looked at.
    ASSERT_EQ(server.serverNames.size(), 3u);
    EXPECT_EQ(server.serverNames[0], "localhost");
    EXPECT_EQ(server.serverNames[1], "localhost");
}

// Both layers carry a message larger than one read or write, and a receive that waits on a quiet
// peer ends when its task is cancelled or the socket is closed.
TEST(SonioxWebSocket, BothLayersCarryLargeMessagesAndEndAWaitingReceive) {
    Certificate certificate = selfSigned("localhost");
    TrustedCertificate trusted(certificate);
    std::string large(700 * 1024, '\0');
    // The pattern repeats every 251 bytes: index 1 gives 7 and index 36 gives 252 % 251 = 1. As
    // 251 is prime, a lost or swapped block of a power-of-two size shifts the pattern and breaks
    // the comparison.
    for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>(i * 7 % 251);
    for (bool secure : {false, true}) {
        SCOPED_TRACE(secure ? "wss" : "ws");
        for (bool byCancel : {true, false}) {
            // A new server for each case, since the previous socket has been closed.
            EchoServer server(secure ? std::optional(certificate) : std::nullopt);
            std::string url = (secure ? "wss://localhost:" : "ws://localhost:") +
                              std::to_string(server.server.port()) + "/transcribe-websocket";
            auto socket = webSocketConnect(url)();
            auto executor = SerialExecutor::make();
            auto reply = spawn(executor, [socket, large]() -> Async<std::string> {
                co_await socket->sendBinary(large);
                co_return co_await socket->receive();
            });
            EXPECT_EQ(reply.get(), large);
            // The echo has been consumed, so this receive has nothing to read and can end only
            // through the cancel or the close below.
            auto waiting = spawn(executor, [socket]() { return socket->receive(); });
            if (byCancel) {
                waiting.cancel();
                EXPECT_THROW(waiting.get(), TaskCancelled);
            } else {
                socket->close();
                EXPECT_THROW(waiting.get(), SonioxTransportError);
            }
            // In the close case this is a second call, so close must accept being repeated.
            socket->close();
        }
    }
}
