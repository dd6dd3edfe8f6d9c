/*
 * Reads and checks the endpoints of the cloud service and obtains short-lived keys from it. The
 * settings come from the environment and pass validate() before they are returned;
 * temporaryKeyProvider then binds them to a function that runs requestTemporaryKey on each call. A
 * request streams the reply into a bounded buffer, decodes it and checks the key's remaining life,
 * and its failures other than cancellation are turned into "soniox_key" errors.
 */
#include "Soniox/SonioxKeys.hpp"

#include <cstdlib>
#include <string_view>

#include "Foundation/ServiceError.hpp"
#include "Http/HTTPTransport.hpp"
#include "Http/URL.hpp"

namespace TavikServices {
namespace {

// An unset variable and an empty one read the same, so validate() needs a single test for both.
std::string environment(const char* name) {
    const char* value = std::getenv(name);
    return value ? std::string(value) : std::string();
}

void checkURL(const std::string& text, const char* secure, const char* plain) {
    auto url = parseURL(text);
    bool allowed = url && (url->scheme == secure || (url->scheme == plain && url->isLoopback()));
    if (!allowed)
        throw ServiceError("soniox_endpoint", "Soniox endpoint " + text + " must be a " + secure +
                                                  ":// URL (" + plain + ":// only on this computer)");
}

ServiceError keyFailure(std::string message) { return ServiceError("soniox_key", std::move(message)); }
ServiceError networkFailure() { return keyFailure("Cannot obtain a Soniox temporary key; check the network and retry"); }

} // namespace

SonioxEndpoints SonioxEndpoints::fromEnvironment() {
    SonioxEndpoints endpoints{environment("TAVIK_SONIOX_KEY_URL"), environment("TAVIK_SONIOX_ORIGIN"),
                              environment("TAVIK_SONIOX_STREAM_URL")};
    endpoints.validate();
    return endpoints;
}

void SonioxEndpoints::validate() const {
    // Missing values are tested before the URLs are parsed, so that an unconfigured backend is not
    // reported as a malformed endpoint. The origin is only required to be present.
    if (keyURL.empty() || origin.empty() || streamURL.empty())
        throw ServiceError("soniox_unavailable",
                           "The Soniox backend is not configured: set its key endpoint, origin and stream endpoint "
                           "(TAVIK_SONIOX_KEY_URL, TAVIK_SONIOX_ORIGIN, TAVIK_SONIOX_STREAM_URL)");
    checkURL(keyURL, "https", "http");
    checkURL(streamURL, "wss", "ws");
}

Async<SonioxCredential> requestTemporaryKey(std::string keyURL, std::string origin, tavik::platform::ClockRef wall) {
    // A transport of its own: nothing is shared with other requests, and whatever is still running
    // when this call ends is cancelled with it. The body is streamed so that the status is judged
    // before the size: a failed request with a large body still reports its status.
    BoundedHTTPTransport::Options options{1};
    options.requestTimeout = std::chrono::seconds(15);
    options.resourceTimeout = std::chrono::seconds(15);
    BoundedHTTPTransport transport(options);
    HTTPRequest request;
    request.method = "POST";
    request.url = std::move(keyURL);
    request.headers = {{"accept", "*/*"}, {"accept-language", "en-US"}, {"cache-control", "no-cache"},
                       {"origin", std::move(origin)}};
    constexpr std::size_t bodyLimit = 16384; // bodies of this size or more are refused
    std::string body;
    HTTPBodySink sink;
    sink.onResponse = [](std::int64_t status, const auto& headers) {
        if (status != 200) throw keyFailure("Soniox temporary-key request failed (HTTP " + std::to_string(status) + ")");
        // A declared length is refused before the body arrives.
        if (auto declared = HTTPReply(status, {}, headers).header("Content-Length")) {
            char* end = nullptr;
            unsigned long long length = std::strtoull(declared->c_str(), &end, 10);
            // A header that does not begin with a number is passed over here; onData still bounds
            // what arrives.
            if (end != declared->c_str() && length >= bodyLimit) throw keyFailure("Invalid temporary-key response");
        }
    };
    sink.onData = [&body](std::string_view bytes) {
        // The subtraction cannot wrap, because body stays below bodyLimit after every append. With
        // 16000 bytes held, 383 more are accepted and 384 are refused.
        if (bytes.size() >= bodyLimit - body.size()) throw keyFailure("Invalid temporary-key response");
        body.append(bytes);
    };
    try {
        co_await transport.stream(std::move(request), std::move(sink));
    } catch (const TaskCancelled&) {
        // Cancellation must reach the caller as itself, not as a key failure that invites a retry.
        throw;
    } catch (const ServiceError& error) {
        // The sink's own errors already carry the right code and message, so they pass unchanged.
        if (error.code() == "soniox_key") throw;
        if (error.code() == "http_response") throw keyFailure("Soniox temporary-key request failed (HTTP 0)");
        throw networkFailure();
    } catch (const std::exception&) {
        throw networkFailure();
    }
    checkCancellation();
    SonioxCredential credential;
    try {
        credential = SonioxCredential::decode(body);
    } catch (const std::exception&) {
        // The parser's message is dropped, so nothing from the reply body reaches the error text.
        throw networkFailure();
    }
    // Called for its check alone: it throws for an empty key, an unreadable date or too little
    // life left.
    credential.expiration(wall->now());
    co_return credential;
}

SonioxKeyProvider temporaryKeyProvider(const SonioxEndpoints& endpoints, tavik::platform::ClockRef wall) {
    // The strings and the clock are captured by value, so the provider may outlive the endpoints
    // it was made from.
    return [keyURL = endpoints.keyURL, origin = endpoints.origin, wall]() {
        return requestTemporaryKey(keyURL, origin, wall);
    };
}

} // namespace TavikServices
