/*
 * Generates a self-signed certificate in memory and answers HTTPS requests with it through a
 * LocalServer. Construction makes the certificate, picks a file path, sets up the server and then
 * writes the certificate to that path. serve() takes one socket through handshake, one request and
 * one reply, using the handler for the answer. The list of targets is shared between serving and
 * the test's own calls, so mutex_ guards it.
 */
#include "TlsLocalServer.hpp"

#include <boost/asio/ssl.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <arpa/inet.h>
#include <unistd.h>

#include <atomic>
#include <fstream>

namespace tavik::testing {
namespace {

namespace ssl = boost::asio::ssl;
namespace http = boost::beast::http;

// The void* signature lets one routine drive both PEM writers. The text is copied out before
// BIO_free because data points into the BIO's own buffer.
std::string pem(int (*write)(BIO*, void*), void* object) {
    BIO* bio = BIO_new(BIO_s_mem());
    write(bio, object);
    char* data = nullptr;
    long size = BIO_get_mem_data(bio, &data);
    std::string text(data, static_cast<std::size_t>(size));
    BIO_free(bio);
    return text;
}

} // namespace

TestCertificate selfSignedCertificate(const std::string& host) {
    in_addr address{};
    const bool ip = ::inet_pton(AF_INET, host.c_str(), &address) == 1;
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* x509 = X509_new();
    // Versions are encoded from zero, so 2 means X.509 v3, which extensions require.
    X509_set_version(x509, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x509), 1);
    X509_gmtime_adj(X509_getm_notBefore(x509), -3600);
    X509_gmtime_adj(X509_getm_notAfter(x509), 86400);
    X509_set_pubkey(x509, key);
    X509_NAME* name = X509_get_subject_name(x509);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(host.c_str()), -1, -1, 0);
    // Issuer equal to subject is what makes this self-issued. The name belongs to the certificate
    // and must not be freed here.
    X509_set_issuer_name(x509, name);
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    X509V3_set_ctx(&context, x509, x509, nullptr, nullptr, 0);
    const std::pair<int, std::string> extensions[] = {{NID_subject_alt_name, (ip ? "IP:" : "DNS:") + host},
                                                      {NID_basic_constraints, "critical,CA:TRUE"}};
    for (const auto& [nid, value] : extensions) {
        X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value.c_str());
        // The certificate stores its own copy, so the extension is still ours to free.
        X509_add_ext(x509, extension, -1);
        X509_EXTENSION_free(extension);
    }
    // The signature covers the names, dates, key and extensions, so signing has to come after all
    // of them are set.
    X509_sign(x509, key, EVP_sha256());
    TestCertificate made{pem([](BIO* b, void* o) { return PEM_write_bio_X509(b, static_cast<X509*>(o)); }, x509),
                         pem([](BIO* b, void* o) {
                             return PEM_write_bio_PrivateKey(b, static_cast<EVP_PKEY*>(o), nullptr, nullptr, 0, nullptr, nullptr);
                         }, key)};
    X509_free(x509);
    EVP_PKEY_free(key);
    return made;
}

TlsLocalServer::TlsLocalServer(Handler handler)
    : handler_(std::move(handler)),
      certificate_(selfSignedCertificate("127.0.0.1")),
      certificateFile_([] {
          // The process id separates concurrent test processes and the counter separates servers
          // within one process; the first file ends in "-1.pem".
          static std::atomic<int> count = 0;
          return std::filesystem::temp_directory_path() /
                 ("tavik-test-ca-" + std::to_string(::getpid()) + "-" + std::to_string(++count) + ".pem");
      }()),
      server_([this](boost::asio::ip::tcp::socket& socket) { serve(socket); }) {
    std::ofstream(certificateFile_) << certificate_.certificate;
}

TlsLocalServer::~TlsLocalServer() {
    server_.stop();
    std::error_code ignored;
    std::filesystem::remove(certificateFile_, ignored);
}

std::string TlsLocalServer::url(std::string_view path) const {
    return "https://127.0.0.1:" + std::to_string(server_.port()) + std::string(path);
}

std::vector<std::string> TlsLocalServer::targets() const {
    std::lock_guard lock(mutex_);
    return targets_;
}

void TlsLocalServer::serve(boost::asio::ip::tcp::socket& socket) {
    ssl::context context(ssl::context::tls_server);
    context.use_certificate_chain(boost::asio::buffer(certificate_.certificate));
    context.use_private_key(boost::asio::buffer(certificate_.key), ssl::context::pem);
    ssl::stream<boost::asio::ip::tcp::socket&> tls(socket, context);
    boost::system::error_code error;
    tls.handshake(ssl::stream_base::server, error);
    // A failed handshake, for instance when the client refuses the certificate, records no target
    // and never reaches the handler.
    if (error) return;
    boost::beast::flat_buffer buffer;
    HttpRequest request;
    http::read(tls, buffer, request, error);
    if (error) return;
    {
        // The lock ends before the handler runs, so a handler may call targets() without deadlock
        // and will find its own request there.
        std::lock_guard lock(mutex_);
        targets_.emplace_back(request.target());
    }
    const Reply reply = handler_(request);
    http::response<http::string_body> response(static_cast<http::status>(reply.status), request.version());
    response.body() = reply.body;
    // Derives Content-Length from the body, so it must follow the assignment above.
    response.prepare_payload();
    response.keep_alive(false);
    http::write(tls, response, error);
    tls.shutdown(error);
}

} // namespace tavik::testing
