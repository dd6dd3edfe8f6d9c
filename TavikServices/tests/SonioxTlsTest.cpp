/*
 * Connects the real WebSocket transport to a local TLS echo server whose certificate is made
 * during the test. The same server is dialled three times: with the certificate unknown, with it
 * trusted, and under a name it was not issued for. Only the second connection may give the echo
 * back. The server notes the requested name of each handshake, including failed ones, and the test
 * reads those notes after stopping it.
 */
#include <gtest/gtest.h>

#include <boost/asio/ssl.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "Async/Async.hpp"
#include "LocalServer.hpp"
#include "Soniox/SonioxWebSocket.hpp"

using namespace TavikServices;
namespace ssl = boost::asio::ssl;
namespace websocket = boost::beast::websocket;

namespace {

// Both texts are in PEM form.
struct Certificate {
    std::string certificate;
    std::string key;
};

// Runs one of OpenSSL's PEM writers into a memory BIO. The data pointer belongs to the BIO, so the
// text is copied before BIO_free.
std::string pem(int (*write)(BIO*, void*), void* object) {
    BIO* bio = BIO_new(BIO_s_mem());
    write(bio, object);
    char* data = nullptr;
    long size = BIO_get_mem_data(bio, &data);
    std::string text(data, static_cast<std::size_t>(size));
    BIO_free(bio);
    return text;
}

// A self-signed certificate for the DNS name `host`, made at test time.
Certificate selfSigned(const std::string& host) {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* x509 = X509_new();
    // The field counts from zero: 2 means X.509 version 3, the version that allows the extensions
    // added below.
    X509_set_version(x509, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x509), 1);
    // Valid from an hour ago until a day ahead, in seconds relative to now.
    X509_gmtime_adj(X509_getm_notBefore(x509), -3600);
    X509_gmtime_adj(X509_getm_notAfter(x509), 86400);
    X509_set_pubkey(x509, key);
    X509_NAME* name = X509_get_subject_name(x509);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(host.c_str()), -1, -1, 0);
    // Issuer and subject are the same name, which together with signing by its own key makes the
    // certificate self-signed.
    X509_set_issuer_name(x509, name);
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    X509V3_set_ctx(&context, x509, x509, nullptr, nullptr, 0);
    // The alternative name is what the host check compares with the dialled name; CA:TRUE marks
    // the certificate as an authority, so it can stand in the CA store as its own root.
    for (auto [nid, value] : {std::pair{NID_subject_alt_name, "DNS:" + host}, std::pair{NID_basic_constraints, std::string("critical,CA:TRUE")}}) {
        X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value.c_str());
        // X509_add_ext stores a copy, so the extension is freed here.
        X509_add_ext(x509, extension, -1);
        X509_EXTENSION_free(extension);
    }
    // Signing comes last because the signature covers all the fields and extensions set above.
    X509_sign(x509, key, EVP_sha256());
    Certificate made{pem([](BIO* b, void* o) { return PEM_write_bio_X509(b, static_cast<X509*>(o)); }, x509),
                     pem([](BIO* b, void* o) {
                         return PEM_write_bio_PrivateKey(b, static_cast<EVP_PKEY*>(o), nullptr, nullptr, 0, nullptr, nullptr);
                     }, key)};
    X509_free(x509);
    EVP_PKEY_free(key);
    return made;
}

// A wss:// echo server on 127.0.0.1 that records the server name each client asked for.
struct TlsEchoServer {
    explicit TlsEchoServer(const Certificate& certificate)
        : server([this, certificate](boost::asio::ip::tcp::socket& socket) { serve(socket, certificate); }) {}

    void serve(boost::asio::ip::tcp::socket& socket, const Certificate& certificate) {
        ssl::context context(ssl::context::tls_server);
        context.use_certificate_chain(boost::asio::buffer(certificate.certificate));
        context.use_private_key(boost::asio::buffer(certificate.key), ssl::context::pem);
        ssl::stream<boost::asio::ip::tcp::socket&> tls(socket, context);
        boost::system::error_code error;
        tls.handshake(ssl::stream_base::server, error);
        {
            // Recorded before the handshake error is looked at, so a client that refuses the
            // certificate is counted too. An absent name is stored as an empty string.
            const char* name = SSL_get_servername(tls.native_handle(), TLSEXT_NAMETYPE_host_name);
            std::lock_guard lock(mutex);
            serverNames.push_back(name ? name : "");
        }
        if (error) return;
        // The WebSocket layer only refers to `tls`, which in turn refers to the socket; both must
        // outlive it.
        websocket::stream<ssl::stream<boost::asio::ip::tcp::socket&>&> ws(tls);
        ws.accept(error);
        boost::beast::flat_buffer buffer;
        ws.read(buffer, error);
        if (error) return;
        ws.text(true);
        ws.write(buffer.data(), error);
    }

    std::mutex mutex;
    std::vector<std::string> serverNames;
    // Declared last: the mutex and the list exist before the server can call serve(), and are
    // destroyed after it.
    tavik::testing::LocalServer server;
};

// Trusts `certificate` through OpenSSL's SSL_CERT_FILE while alive.
struct TrustedCertificate {
    explicit TrustedCertificate(const Certificate& certificate)
        : path(std::filesystem::temp_directory_path() / ("tavik-tls-" + std::to_string(::getpid()) + ".pem")) {
        // The temporary stream closes at the end of this statement, so the file is complete before
        // the variable points to it.
        std::ofstream(path) << certificate.certificate;
        ::setenv("SSL_CERT_FILE", path.c_str(), 1);
    }
    ~TrustedCertificate() {
        ::unsetenv("SSL_CERT_FILE");
        std::filesystem::remove(path);
    }
    std::filesystem::path path;
};

// Sends one message and returns the echo; throws the transport's failure.
std::string echo(const std::string& url) {
    auto socket = webSocketConnect(url)();
    // The lambda holds its own reference to the socket. get() blocks until the echo is there, or
    // rethrows what sending or receiving threw.
    auto task = spawn(SerialExecutor::make(), [socket]() -> Async<std::string> {
        co_await socket->sendText("hello");
        co_return co_await socket->receive();
    });
    std::string reply = task.get();
    socket->close();
    return reply;
}

} // namespace

TEST(SonioxTls, PeersAreVerifiedByCertificateAndHostNameWithSNI) {
    Certificate certificate = selfSigned("localhost");
    TlsEchoServer server(certificate);
    std::string port = std::to_string(server.server.port());

    // Not in the CA store: refused.
    EXPECT_THROW(echo("wss://localhost:" + port + "/transcribe-websocket"), SonioxTransportError);
    {
        // Trust lasts for this block only; both connections in it find the certificate in the
        // store.
        TrustedCertificate trusted(certificate);
        EXPECT_EQ(echo("wss://localhost:" + port + "/transcribe-websocket"), "hello");
        // Trusted, but issued for another name than the one dialled.
        EXPECT_THROW(echo("wss://127.0.0.1:" + port + "/transcribe-websocket"), SonioxTransportError);
    }
    // Stopped before the names are read, so that no connection is still being served.
    server.server.stop();
    std::lock_guard lock(server.mutex);
    // One entry for each of the three connections, the two refused ones included.
    ASSERT_EQ(server.serverNames.size(), 3u);
    EXPECT_EQ(server.serverNames[0], "localhost");
    EXPECT_EQ(server.serverNames[1], "localhost");
}
