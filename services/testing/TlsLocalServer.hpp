#pragma once

// TLS for tests: a self-signed certificate made at test time, and an https server on 127.0.0.1
// that answers each request from the test's handler. Never contacts anything else.

#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "LocalServer.hpp"

namespace tavik::testing {

struct TestCertificate {
    std::string certificate; // PEM
    std::string key;         // PEM
};

// A self-signed certificate (P-256, valid for a day) for `host`: an IPv4 address or a DNS name.
TestCertificate selfSignedCertificate(const std::string& host);

class TlsLocalServer {
public:
    struct Reply {
        int status = 200;
        std::string body;
    };
    using Handler = std::function<Reply(const HttpRequest&)>;

    // Serves with a certificate for 127.0.0.1, written to a file the client can be told to trust.
    explicit TlsLocalServer(Handler handler);
    ~TlsLocalServer();
    TlsLocalServer(const TlsLocalServer&) = delete;
    TlsLocalServer& operator=(const TlsLocalServer&) = delete;

    // "https://127.0.0.1:<port>" followed by `path`.
    std::string url(std::string_view path) const;
    const std::filesystem::path& certificateFile() const noexcept { return certificateFile_; }
    // The targets requested so far, in arrival order.
    std::vector<std::string> targets() const;

private:
    void serve(boost::asio::ip::tcp::socket& socket);

    Handler handler_;
    TestCertificate certificate_;
    std::filesystem::path certificateFile_;
    mutable std::mutex mutex_;
    std::vector<std::string> targets_;
    LocalServer server_;
};

} // namespace tavik::testing
