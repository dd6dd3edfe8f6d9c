/*
 * Exercises the temporary-key request against a local HTTP server, and the validation of endpoint
 * settings. The fixture's helpers run the request as a task on a serial executor, block until it
 * ends, and give back either the credential or the ServiceError it threw. Expiry is judged against
 * a virtual clock set to 2030-01-01T00:00:00Z, so the dates in the canned replies decide whether a
 * key is accepted. A handler passed to the server scripts the reply, and cancellation is tested by
 * holding that reply back.
 */
#include "Soniox/SonioxKeys.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "Async/Async.hpp"
#include "Foundation/ServiceError.hpp"
#include "LocalServer.hpp"
#include "ServiceTestSupport.hpp"

using namespace TavikServices;
using namespace std::chrono_literals;
using tavik::platform::Instant;
using tavik::platform::VirtualClock;
using tavik::testing::Exchange;
using tavik::testing::LocalServer;

namespace {

struct KeyFixture : ::testing::Test {
    // No test advances this clock, so an expiry of 00:10:00Z means ten minutes left and 00:00:30Z
    // means thirty seconds, whatever the real date is.
    std::shared_ptr<VirtualClock> wall = std::make_shared<VirtualClock>(*parseInternetDateTime("2030-01-01T00:00:00Z"));

    // The lambda captures the URL and the shared clock by value, so the task owns what it uses on
    // the executor. get() blocks and rethrows what the task threw, which failure() relies on.
    SonioxCredential fetch(const LocalServer& server) {
        auto task = spawn(SerialExecutor::make(), [url = server.url("/api/speech-to-text"), wall = wall] {
            return requestTemporaryKey(url, "https://site.example", wall);
        });
        return task.get();
    }
    ServiceError failure(const LocalServer& server) {
        return TavikServices::testing::serviceErrorOf([&] { fetch(server); });
    }
};

// A key body padded with spaces to exactly `size` bytes.
std::string keyBody(std::size_t size, const char* expiresAt = "2030-01-01T00:10:00Z") {
    std::string body = std::string(R"({"apiKey":"tmp-key","expiresAt":")") + expiresAt + R"("})";
    // With the default expiry the JSON takes 55 bytes, so keyBody(100) adds 45 spaces, which JSON
    // allows after the value. `size` must not be below the JSON length: the unsigned subtraction
    // would wrap and append would throw.
    body.append(size - body.size(), ' ');
    return body;
}

} // namespace

TEST_F(KeyFixture, AKeyIsRequestedWithTheFourHeadersAndDecoded) {
    LocalServer server([](Exchange& exchange) { exchange.respond(200, keyBody(100)); });
    SonioxCredential credential = fetch(server);
    EXPECT_EQ(credential.apiKey, "tmp-key");
    EXPECT_EQ(credential.expiresAt, "2030-01-01T00:10:00Z");
    auto request = server.requests().at(0);
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.target, "/api/speech-to-text");
    EXPECT_EQ(request.header("accept"), "*/*");
    EXPECT_EQ(request.header("accept-language"), "en-US");
    EXPECT_EQ(request.header("cache-control"), "no-cache");
    EXPECT_EQ(request.header("origin"), "https://site.example");
    EXPECT_EQ(request.body, "");
}

TEST_F(KeyFixture, ReplyBodiesOfSixteenKibibytesAreRefusedWhileTheyArrive) {
    // Both bodies hold the same valid JSON, so size alone decides: 16384 bytes fail and 16383
    // pass. The result must be the same whether or not the reply declares its length up front.
    for (bool declared : {true, false}) {
        LocalServer exact([&](Exchange& e) { e.respond(200, keyBody(16384), {}, declared); });
        EXPECT_EQ(failure(exact), ServiceError("soniox_key", "Invalid temporary-key response"));
        LocalServer below([&](Exchange& e) { e.respond(200, keyBody(16383), {}, declared); });
        EXPECT_EQ(fetch(below).apiKey, "tmp-key");
    }
}

TEST_F(KeyFixture, EveryFailureBecomesOneKeyError) {
    struct Case {
        const char* name;
        std::function<void(Exchange&)> reply;
        const char* message;
    };
    // A named string declared before the table, because the cases keep bare c_str() pointers into
    // it.
    const std::string network = "Cannot obtain a Soniox temporary key; check the network and retry";
    // A non-200 status is reported by number, and a reply that is not HTTP counts as status 0. A
    // 200 reply that cannot be decoded shares the network message with a connection closed
    // unanswered. The last key decodes, but has exactly 30 s left, which is already too little.
    const Case cases[] = {
        {"unauthorised", [](Exchange& e) { e.respond(401, "{}"); }, "Soniox temporary-key request failed (HTTP 401)"},
        // The status is judged before the size of the body.
        {"server error with a large declared body", [](Exchange& e) { e.respond(500, std::string(20000, 'x')); },
         "Soniox temporary-key request failed (HTTP 500)"},
        {"server error with a large undeclared body", [](Exchange& e) { e.respond(500, std::string(20000, 'x'), {}, false); },
         "Soniox temporary-key request failed (HTTP 500)"},
        {"not HTTP", [](Exchange& e) { e.writeRaw("garbage\r\n\r\n"); }, "Soniox temporary-key request failed (HTTP 0)"},
        {"not JSON", [](Exchange& e) { e.respond(200, "<html>"); }, network.c_str()},
        {"missing member", [](Exchange& e) { e.respond(200, R"({"apiKey":"k"})"); }, network.c_str()},
        {"dropped connection", [](Exchange&) {}, network.c_str()},
        {"nearly expired",
         [](Exchange& e) { e.respond(200, keyBody(80, "2030-01-01T00:00:30Z")); },
         "Soniox returned an expired or invalid temporary key"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LocalServer server(c.reply);
        ServiceError error = failure(server);
        EXPECT_EQ(error, ServiceError("soniox_key", c.message));
        EXPECT_FALSE(error.reason());
    }
}

TEST_F(KeyFixture, CancellationLeavesAsCancellationAndStopsTheRequest) {
    // Declared before the server so that it outlives the handler writing to it; atomic because the
    // test thread polls it meanwhile.
    std::atomic<bool> arrived{false};
    LocalServer server([&](Exchange& e) {
        arrived = true;
        e.waitForStop();
    });
    // fetch() cannot be used here: it blocks in get() and leaves no task handle to cancel.
    auto task = spawn(SerialExecutor::make(), [url = server.url("/"), wall = wall] {
        return requestTemporaryKey(url, "https://site.example", wall);
    });
    while (!arrived) std::this_thread::sleep_for(1ms);
    // The handler has signalled by now, so the request is in flight rather than still queued.
    // get() must throw TaskCancelled and not a soniox_key error.
    task.cancel();
    EXPECT_THROW(task.get(), TaskCancelled);
}

TEST(SonioxEndpoints, EndpointsAreSettingsAndPlainSchemesOnlyReachThisComputer) {
    struct Case {
        SonioxEndpoints endpoints;
        const char* code; // "" when valid
    };
    const Case cases[] = {
        {{"https://api.example/api/speech-to-text", "https://example", "wss://rt.example/transcribe-websocket"}, ""},
        {{"http://127.0.0.1:8080/api/speech-to-text", "http://x", "ws://localhost:9/transcribe-websocket"}, ""},
        {{"http://[::1]:8080/k", "o", "ws://127.0.0.1:9/s"}, ""},
        {{"", "https://example", "wss://rt.example/s"}, "soniox_unavailable"},
        {{"https://api.example/k", "", "wss://rt.example/s"}, "soniox_unavailable"},
        {{"http://api.example/k", "o", "wss://rt.example/s"}, "soniox_endpoint"},
        {{"https://api.example/k", "o", "ws://rt.example/s"}, "soniox_endpoint"},
        {{"https://api.example/k", "o", "https://rt.example/s"}, "soniox_endpoint"},
        {{"https://api.example/k", "o", "not a url"}, "soniox_endpoint"},
        {{"https://api.example/k", "o", "ws://127.example.net/s"}, "soniox_endpoint"},
        {{"http://127.0.0.1.example.net/k", "o", "wss://rt.example/s"}, "soniox_endpoint"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.endpoints.keyURL + " " + c.endpoints.streamURL);
        // Tests the first character, since comparing the pointer with "" would not compare the
        // text.
        if (*c.code == '\0') EXPECT_NO_THROW(c.endpoints.validate());
        else EXPECT_EQ(TavikServices::testing::serviceErrorOf([&] { c.endpoints.validate(); }).code(), c.code);
    }
}
