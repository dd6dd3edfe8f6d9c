#include "Soniox/SonioxKeys.hpp"

#include <cstdlib>

#include "Foundation/ServiceError.hpp"
#include "Http/HTTPTransport.hpp"
#include "Http/URL.hpp"

namespace TavikServices {
namespace {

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
    if (keyURL.empty() || origin.empty() || streamURL.empty())
        throw ServiceError("soniox_unavailable",
                           "The Soniox backend is not configured: set its key endpoint, origin and stream endpoint "
                           "(TAVIK_SONIOX_KEY_URL, TAVIK_SONIOX_ORIGIN, TAVIK_SONIOX_STREAM_URL)");
    checkURL(keyURL, "https", "http");
    checkURL(streamURL, "wss", "ws");
}

Async<SonioxCredential> requestTemporaryKey(std::string keyURL, std::string origin, tavik::platform::ClockRef wall) {
    // A transport of its own: nothing is shared with other requests, and whatever is still running
    // when this call ends is cancelled with it. Bodies of 16,384 bytes or more are refused.
    BoundedHTTPTransport::Options options{16383};
    options.requestTimeout = std::chrono::seconds(15);
    options.resourceTimeout = std::chrono::seconds(15);
    BoundedHTTPTransport transport(options);
    HTTPRequest request;
    request.method = "POST";
    request.url = std::move(keyURL);
    request.headers = {{"accept", "*/*"}, {"accept-language", "en-US"}, {"cache-control", "no-cache"},
                       {"origin", std::move(origin)}};
    HTTPReply reply;
    try {
        reply = co_await transport.send(std::move(request));
    } catch (const TaskCancelled&) {
        throw;
    } catch (const ServiceError& error) {
        if (error.code() == "http_size") throw keyFailure("Invalid temporary-key response");
        if (error.code() == "http_response") throw keyFailure("Soniox temporary-key request failed (HTTP 0)");
        throw networkFailure();
    } catch (const std::exception&) {
        throw networkFailure();
    }
    checkCancellation();
    if (reply.status != 200)
        throw keyFailure("Soniox temporary-key request failed (HTTP " + std::to_string(reply.status) + ")");
    SonioxCredential credential;
    try {
        credential = SonioxCredential::decode(reply.data);
    } catch (const std::exception&) {
        throw networkFailure();
    }
    credential.expiration(wall->now());
    co_return credential;
}

SonioxKeyProvider temporaryKeyProvider(const SonioxEndpoints& endpoints, tavik::platform::ClockRef wall) {
    return [keyURL = endpoints.keyURL, origin = endpoints.origin, wall]() {
        return requestTemporaryKey(keyURL, origin, wall);
    };
}

} // namespace TavikServices
