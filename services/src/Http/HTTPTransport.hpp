#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Async/Task.hpp"

namespace TavikServices {

// One HTTP request: method, absolute URL ("http://" or "https://"), header lines and body.
struct HTTPRequest {
    std::string method = "GET";
    std::string url;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
};

// A complete response: the status as received (3xx, 4xx and 5xx included), the whole body and the
// header fields of the final response in arrival order (values without surrounding white space).
struct HTTPReply {
    std::int64_t status = 0;
    std::string data;
    std::vector<std::pair<std::string, std::string>> headers;

    HTTPReply() = default;
    HTTPReply(std::int64_t status, std::string data, std::vector<std::pair<std::string, std::string>> headers = {})
        : status(status), data(std::move(data)), headers(std::move(headers)) {}

    // The value of the first field named `name`, compared without regard to ASCII case.
    std::optional<std::string> header(std::string_view name) const;

    friend bool operator==(const HTTPReply&, const HTTPReply&) = default;
};

// Runs HTTP requests. `send` throws ServiceError or TaskCancelled; a status is never an error here.
class HTTPTransport {
public:
    virtual ~HTTPTransport() = default;
    virtual Async<HTTPReply> send(HTTPRequest request) = 0;
};

// Where a streamed body goes instead of HTTPReply::data. Both callbacks run on the transport's
// thread and must not block for long. `onResponse` gets the final response's status and header
// fields (after any redirects followed) before its first body byte; `onData` gets each piece of
// that body in order. A callback that throws ends the transfer, and `stream` rethrows its error.
struct HTTPBodySink {
    std::function<void(std::int64_t status, const std::vector<std::pair<std::string, std::string>>& headers)> onResponse;
    std::function<void(std::string_view bytes)> onData;
};

// The one HTTP client of the desktop services, on libcurl. Nothing carries over between requests
// (no cookies, cache or stored credentials), TLS peers are verified, redirects are returned to the
// caller rather than followed, and the body is refused as soon as it would exceed `maximumBytes`,
// while it arrives. Errors ("http_connection", "http_size", "http_response") carry no reason.
//
// Requests run on one thread per transport that drives a curl multi handle; any number may be in
// flight. Cancelling the calling task aborts its transfer and `send` throws TaskCancelled.
// Destroying the transport aborts every transfer in flight the same way.
class BoundedHTTPTransport final : public HTTPTransport {
public:
    struct Options {
        std::int64_t maximumBytes = 0;                            // must be above 0
        std::chrono::milliseconds requestTimeout{8000};            // longest wait for the next data
        std::chrono::milliseconds resourceTimeout{12000};          // longest whole request
        bool followRedirects = false;                              // at most 5 hops, http(s) only
        std::string certificateAuthorities{};                      // a PEM file trusted instead of the system's
    };

    // Stops the process when maximumBytes is not above 0.
    explicit BoundedHTTPTransport(std::int64_t maximumBytes);
    explicit BoundedHTTPTransport(Options options);
    ~BoundedHTTPTransport() override;
    BoundedHTTPTransport(const BoundedHTTPTransport&) = delete;
    BoundedHTTPTransport& operator=(const BoundedHTTPTransport&) = delete;

    Async<HTTPReply> send(HTTPRequest request) override;
    // Like `send`, but the body goes to `sink` as it arrives, with no size limit; the reply carries
    // the status and header fields and no data. For file downloads of any size.
    Async<HTTPReply> stream(HTTPRequest request, HTTPBodySink sink);

    struct Engine;

private:
    Async<HTTPReply> run(HTTPRequest request, HTTPBodySink* sink);
    std::shared_ptr<Engine> engine_;
};

} // namespace TavikServices
