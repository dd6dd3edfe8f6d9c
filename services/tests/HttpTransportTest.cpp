/*
 * Runs BoundedHTTPTransport against servers on the local machine whose handlers decide, byte by
 * byte if needed, what the client receives. Requests are sent from spawned tasks, since cancelling
 * the calling task is part of what is tested, and a task's get() brings back the reply or the
 * exception. The first tests cover whole replies: size limit, redirects, header fields, cookies
 * and error codes. Then come the two time limits, cancellation and parallel requests. The last
 * ones stream a body into a sink, where the size limit does not apply.
 */
#include "Http/HTTPTransport.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <vector>

#include "Async/Async.hpp"
#include "LocalServer.hpp"
#include "ServiceTestSupport.hpp"

using namespace TavikServices;
using namespace std::chrono_literals;
using tavik::testing::Exchange;
using tavik::testing::LocalServer;

namespace {

// Sends one request on the shared pool and waits for its outcome.
HTTPReply sendNow(HTTPTransport& transport, HTTPRequest request) {
    // The request is copied into the task, but the transport is held by reference. That is fine
    // because get() blocks until the task has ended, and it also rethrows what send() threw.
    auto task = spawn(SerialExecutor::make(), [&transport, request]() mutable { return transport.send(request); });
    return task.get();
}

// Status and body only, for comparing with expected replies.
HTTPReply withoutHeaders(HTTPReply reply) {
    reply.headers.clear();
    return reply;
}

HTTPRequest get(const LocalServer& server, std::string path) {
    HTTPRequest request;
    request.url = server.url(path);
    return request;
}

// Expects the request to fail with a ServiceError and returns it, so a test can compare the code
// alone or the code and message.
ServiceError sendError(HTTPTransport& transport, HTTPRequest request) {
    return TavikServices::testing::serviceErrorOf([&] { sendNow(transport, std::move(request)); });
}

} // namespace

TEST(BoundedHTTPTransport, BodiesUpToTheLimitArriveWholeAndLargerOnesAreRefusedWhileReceiving) {
    struct Case {
        const char* name;
        std::size_t size;
        bool declared;
        bool accepted;
    };
    // The limit is 10 bytes, so 10 must pass and 11 must fail. Each size is tried with and without
    // a declared length, because without one the client can only find out by counting what
    // arrives.
    const Case cases[] = {
        {"exactly the limit, declared", 10, true, true},
        {"exactly the limit, undeclared", 10, false, true},
        {"one over, declared", 11, true, false},
        {"one over, undeclared", 11, false, false},
        {"empty", 0, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The handler refers to the current case, so each case gets its own server, which is gone
        // before the loop moves on.
        LocalServer server([&](Exchange& exchange) { exchange.respond(200, std::string(c.size, 'x'), {}, c.declared); });
        BoundedHTTPTransport transport(10);
        if (c.accepted) {
            EXPECT_EQ(withoutHeaders(sendNow(transport, get(server, "/"))), (HTTPReply{200, std::string(c.size, 'x')}));
        } else {
            EXPECT_EQ(sendError(transport, get(server, "/")),
                      ServiceError("http_size", "HTTP response exceeds its size limit"));
        }
    }
}

TEST(BoundedHTTPTransport, ALargeBodyIsAbortedBeforeItIsAllReceived) {
    // The server offers far more than the limit; the transfer must stop long before the end.
    std::atomic<std::size_t> written{0};
    LocalServer server([&](Exchange& exchange) {
        // There is no Content-Length, so the header gives no reason to refuse and the client has
        // to stop in the middle of the body.
        exchange.writeRaw("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n");
        std::string chunk(16384, 'x');
        // The loop ends early when a write fails, which is what happens once the client has closed
        // the connection. Only chunks that were written are counted.
        for (int i = 0; i < 4096 && exchange.writeRaw(chunk); ++i) written += chunk.size();
    });
    BoundedHTTPTransport transport(100000);
    EXPECT_EQ(sendError(transport, get(server, "/")).code(), "http_size");
    server.stop();
    // The full offer is 4096 * 16384 = 67108864 bytes against a limit of 100000. Buffers on the
    // way may take in more than the limit, so the check only asks that the offer was not used up.
    EXPECT_LT(written.load(), 4096u * 16384u);
}

TEST(BoundedHTTPTransport, StatusesAndBodiesAreReturnedAsReceived) {
    LocalServer server([](Exchange& exchange) {
        std::string target(exchange.request().target());
        // A redirect with a Location comes back as a plain 302 when following is not switched on,
        // and a 500 is a reply like any other and not an exception.
        if (target == "/moved") exchange.respond(302, "see elsewhere", {{"Location", "/target"}});
        else if (target == "/failing") exchange.respond(500, R"({"error":"boom"})", {{"Content-Type", "application/json"}});
        else exchange.respond(200, "target");
    });
    BoundedHTTPTransport transport(1024);
    EXPECT_EQ(withoutHeaders(sendNow(transport, get(server, "/moved"))), (HTTPReply{302, "see elsewhere"}));
    EXPECT_EQ(withoutHeaders(sendNow(transport, get(server, "/failing"))), (HTTPReply{500, R"({"error":"boom"})"}));
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u); // the redirect's target was never requested
    EXPECT_EQ(requests[0].target, "/moved");
}

TEST(BoundedHTTPTransport, RedirectsAreFollowedOnlyWhenAskedTo) {
    LocalServer server([](Exchange& exchange) {
        if (exchange.request().target() == "/moved") exchange.respond(302, "moved", {{"Location", "/target"}});
        else exchange.respond(200, "target");
    });
    BoundedHTTPTransport::Options options{1024};
    // Following has to be asked for. One send() then causes two requests on the server, and the
    // caller sees just the second reply.
    options.followRedirects = true;
    BoundedHTTPTransport transport(options);
    EXPECT_EQ(withoutHeaders(sendNow(transport, get(server, "/moved"))), (HTTPReply{200, "target"}));
    EXPECT_EQ(server.requests().size(), 2u);
}

TEST(BoundedHTTPTransport, TheFinalResponsesHeaderFieldsAreReadWithoutRegardToCase) {
    LocalServer server([](Exchange& exchange) {
        if (exchange.request().target() == "/moved")
            exchange.respond(302, "moved", {{"Location", "/target"}, {"X-Hop", "first"}});
        else exchange.respond(503, "busy", {{"Retry-After", " 120 "}, {"RateLimit", "limit=5, t=42"}});
    });
    BoundedHTTPTransport::Options options{1024};
    options.followRedirects = true;
    BoundedHTTPTransport transport(options);
    // The redirect and the final reply carry different fields, so a field that leaks from one to
    // the other would be noticed.
    HTTPReply reply = sendNow(transport, get(server, "/moved"));
    EXPECT_EQ(reply.status, 503);
    // The server sent " 120 ": the spaces around a value are removed, while those inside, as in
    // the next field, are kept.
    EXPECT_EQ(reply.header("retry-after"), "120");
    EXPECT_EQ(reply.header("RATELIMIT"), "limit=5, t=42");
    EXPECT_EQ(reply.header("X-Hop"), std::nullopt); // fields of the redirect are not carried over
    EXPECT_EQ(reply.header("Location"), std::nullopt);

    // Without following, the 302 is itself the final response, and its Location can be read.
    BoundedHTTPTransport direct(1024);
    EXPECT_EQ(sendNow(direct, get(server, "/moved")).header("location"), "/target");
}

TEST(BoundedHTTPTransport, MethodHeadersAndBodyAreSentAsGiven) {
    LocalServer server([](Exchange& exchange) { exchange.respond(201, "made"); });
    BoundedHTTPTransport transport(1024);
    HTTPRequest request = get(server, "/items?q=1");
    request.method = "POST";
    request.headers = {{"Content-Type", "application/json"}, {"Origin", "https://example.invalid"}};
    request.body = R"({"a":1})";
    EXPECT_EQ(withoutHeaders(sendNow(transport, request)), (HTTPReply{201, "made"}));
    auto seen = server.requests().at(0);
    EXPECT_EQ(seen.method, "POST");
    EXPECT_EQ(seen.target, "/items?q=1");
    EXPECT_EQ(seen.header("content-type"), "application/json");
    EXPECT_EQ(seen.header("origin"), "https://example.invalid");
    // An empty string stands for a field that was not sent: the client adds no Expect of its own
    // to a request with a body.
    EXPECT_EQ(seen.header("expect"), "");
    EXPECT_EQ(seen.body, R"({"a":1})");
}

TEST(BoundedHTTPTransport, CookiesAreNeverSentBack) {
    LocalServer server([](Exchange& exchange) {
        // Gives the client both a cookie for the whole site and permission to cache for an hour.
        // The second request to the same address must use neither.
        exchange.respond(200, "hello", {{"Set-Cookie", "session=abc; Path=/"}, {"Cache-Control", "max-age=3600"}});
    });
    BoundedHTTPTransport transport(1024);
    sendNow(transport, get(server, "/"));
    sendNow(transport, get(server, "/"));
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u); // not served from a cache
    EXPECT_EQ(requests[1].header("cookie"), "");
}

TEST(BoundedHTTPTransport, TransportFailuresAreReportedWithTheirCodes) {
    LocalServer garbage([](Exchange& exchange) { exchange.writeRaw("SSH-2.0-not-http\r\n\r\n"); });
    LocalServer silent([](Exchange& exchange) { exchange.waitForStop(); });
    LocalServer closed([](Exchange&) {});
    // The port is noted before the server stops. Afterwards nothing listens there, so connecting
    // to it fails.
    std::uint16_t freePort = closed.port();
    closed.stop();

    BoundedHTTPTransport::Options options{1024};
    // The idle limit is the shorter one, so the silent server is given up after about one second
    // and not after three.
    options.requestTimeout = 1s;
    options.resourceTimeout = 3s;
    BoundedHTTPTransport transport(options);
    // A server that answers with something other than HTTP gives http_response, while one that is
    // silent or unreachable gives http_connection.
    EXPECT_EQ(sendError(transport, get(garbage, "/")), ServiceError("http_response", "Expected an HTTP response"));
    EXPECT_EQ(sendError(transport, get(silent, "/")),
              ServiceError("http_connection", "HTTP connection failed or timed out"));
    HTTPRequest refused;
    refused.url = "http://127.0.0.1:" + std::to_string(freePort) + "/";
    EXPECT_EQ(sendError(transport, refused).code(), "http_connection");
    HTTPRequest notHttp;
    // A URL with another scheme fails with the same code as a reply that is not HTTP, though no
    // server is involved.
    notHttp.url = "file:///etc/hostname";
    EXPECT_EQ(sendError(transport, notHttp).code(), "http_response");
}

// The idle limit is "nothing received for that long", however slowly it comes (status lines,
// header fields and interim responses count as much as the body); the total limit still ends a
// server that never stops trickling.
TEST(BoundedHTTPTransport, OnlyAServerThatSendsNothingForTheIdleLimitOrRunsPastTheTotalIsCutOff) {
    struct Case {
        const char* name;
        std::vector<std::string> pieces; // written in turn, the gap before each but the first
        std::chrono::milliseconds gap;
        const char* outcome; // the body, or the error code
    };
    auto head = [](int bytes) { return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(bytes) + "\r\n\r\n"; };
    // The header counts as the first piece, so trickle(n) has n gaps and lasts about n times the
    // gap.
    auto trickle = [&](int bytes) {
        std::vector<std::string> pieces{head(bytes)};
        pieces.insert(pieces.end(), bytes, "x");
        return pieces;
    };
    const std::string interim = "HTTP/1.1 102 Processing\r\n\r\n";
    // The limits below are 2 s idle and 6 s in total. The first three cases have three gaps of 1.5
    // s, 4.5 s together: longer than the idle limit, so they pass only if each piece restarts it.
    // The fourth is silent for longer than 2 s. The last never pauses for more than 0.5 s but
    // would need 40 * 0.5 = 20 s, so the total ends it.
    const Case cases[] = {
        {"slow but steady body", trickle(3), 1500ms, "xxx"},
        {"slow but steady header fields", {"HTTP/1.1 200 OK\r\n", "A: 1\r\n", "B: 2\r\n", "Content-Length: 2\r\n\r\nok"}, 1500ms, "ok"},
        {"interim responses before the final one", {interim, interim, interim, head(2) + "ok"}, 1500ms, "ok"},
        {"silent after the header", {head(1), "x"}, 60000ms, "http_connection"},
        {"trickling past the total", trickle(40), 500ms, "http_connection"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LocalServer server([&](Exchange& exchange) {
            for (std::size_t i = 0; i < c.pieces.size(); ++i) {
                // Serves as the pause between pieces, but returns early with true when the server
                // stops. The 60 s gap therefore does not hold up the end of its case.
                if (i > 0 && exchange.waitForStop(c.gap)) return;
                if (!exchange.writeRaw(c.pieces[i])) return;
            }
        });
        BoundedHTTPTransport::Options options{1024};
        options.requestTimeout = 2s;
        options.resourceTimeout = 6s;
        BoundedHTTPTransport transport(options);
        // Holds the body or the error code, so that success and failure can be compared with one
        // expected string.
        std::string outcome;
        try {
            outcome = sendNow(transport, get(server, "/")).data;
        } catch (const ServiceError& error) {
            outcome = error.code();
        }
        EXPECT_EQ(outcome, c.outcome);
    }
}

TEST(BoundedHTTPTransport, CancellingTheCallerAbortsTheRequest) {
    std::atomic<bool> arrived{false};
    LocalServer server([&](Exchange& exchange) {
        // Set once the request has reached the server. The test waits for it, so that it cancels a
        // transfer in progress and not a task that has yet to start.
        arrived = true;
        exchange.waitForStop();
    });
    BoundedHTTPTransport transport(1024);
    auto task = spawn(SerialExecutor::make(), [&]() { return transport.send(get(server, "/")); });
    while (!arrived) std::this_thread::sleep_for(1ms);
    task.cancel();
    // The caller sees the cancellation itself, not a ServiceError about a failed connection.
    EXPECT_THROW(task.get(), TaskCancelled);
}

TEST(BoundedHTTPTransport, DestroyingTheTransportCancelsRequestsInFlight) {
    std::atomic<bool> arrived{false};
    LocalServer server([&](Exchange& exchange) {
        arrived = true;
        exchange.waitForStop();
    });
    // Held by pointer so that it can be destroyed while the request is still open.
    auto transport = std::make_unique<BoundedHTTPTransport>(1024);
    // The pointer is captured by reference, so send() must have been entered before the reset
    // below. Otherwise the task would use a null pointer. Waiting for the request to arrive makes
    // sure of that.
    auto task = spawn(SerialExecutor::make(), [&, request = get(server, "/")]() { return transport->send(request); });
    while (!arrived) std::this_thread::sleep_for(1ms);
    // The task is still blocked in send() here. Destroying the transport has to end that call, or
    // get() would never return.
    transport.reset();
    EXPECT_THROW(task.get(), TaskCancelled);
}

TEST(BoundedHTTPTransport, ConcurrentRequestsGetTheirOwnReplies) {
    // The first request is answered only after the second one has been answered.
    std::atomic<bool> secondDone{false};
    LocalServer server([&](Exchange& exchange) {
        std::string target(exchange.request().target());
        if (target == "/first")
            while (!secondDone) std::this_thread::sleep_for(1ms);
        // The reply repeats the request's target, so swapped replies would be noticed. The flag is
        // set after the second reply is written. A transport that handled one request at a time
        // would never get past the first.
        exchange.respond(200, target);
        if (target == "/second") secondDone = true;
    });
    BoundedHTTPTransport transport(1024);
    // Each task has an executor of its own. On a shared serial one the second could be queued
    // behind the first, which waits for it.
    auto first = spawn(SerialExecutor::make(), [&]() { return transport.send(get(server, "/first")); });
    auto second = spawn(SerialExecutor::make(), [&]() { return transport.send(get(server, "/second")); });
    EXPECT_EQ(second.get().data, "/second");
    EXPECT_EQ(first.get().data, "/first");
}

namespace {

// What a streaming request handed to its sink.
struct Streamed {
    // A list and not a single value, so that a redirect's status reaching the sink would show up
    // as an extra entry.
    std::vector<std::int64_t> statuses;
    std::string body;
    std::size_t pieces = 0;
};

} // namespace

TEST(BoundedHTTPTransport, StreamedBodiesHaveNoSizeLimitAndOnlyTheFinalResponseReachesTheSink) {
    const std::string content(3'000'000, 'z');
    LocalServer server([&](Exchange& exchange) {
        if (exchange.request().target() == "/moved") exchange.respond(302, "moved", {{"Location", "/file"}});
        else exchange.respond(200, content, {{"ETag", "\"v1\""}});
    });
    // The limit of 16 bytes is far below the 3000000 that are sent, so the test fails if the limit
    // is applied to streams.
    BoundedHTTPTransport::Options options{16};
    options.followRedirects = true;
    BoundedHTTPTransport transport(options);
    Streamed seen;
    HTTPBodySink sink{[&](std::int64_t status, const auto&) { seen.statuses.push_back(status); },
                      [&](std::string_view bytes) {
                          seen.body += bytes;
                          ++seen.pieces;
                      }};
    auto task = spawn(SerialExecutor::make(), [&]() { return transport.stream(get(server, "/moved"), sink); });
    HTTPReply reply = task.get();
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.header("etag"), "\"v1\"");
    // The body went to the sink, so the reply holds the status and header fields but no data.
    EXPECT_TRUE(reply.data.empty());
    EXPECT_EQ(seen.statuses, std::vector<std::int64_t>{200});
    EXPECT_EQ(seen.body, content);
    // More than one piece shows that the body was handed on while it arrived and not gathered
    // first.
    EXPECT_GT(seen.pieces, 1u);
}

TEST(BoundedHTTPTransport, ASinkThatThrowsEndsTheTransferWithItsError) {
    LocalServer server([](Exchange& exchange) { exchange.respond(200, std::string(100'000, 'x')); });
    BoundedHTTPTransport transport(16);
    // The first round throws when the status is reported, the second when the first bytes come.
    // Both errors must reach the caller of stream() as they are.
    for (bool inHeader : {true, false}) {
        SCOPED_TRACE(inHeader ? "at the response" : "in the body");
        HTTPBodySink sink{[&](std::int64_t, const auto&) {
                              if (inHeader) throw std::runtime_error("refused");
                          },
                          [](std::string_view) { throw std::runtime_error("refused"); }};
        auto task = spawn(SerialExecutor::make(), [&]() { return transport.stream(get(server, "/"), sink); });
        try {
            task.get();
            // Reached only if stream() returned normally. Without this line a swallowed exception
            // would pass unnoticed.
            ADD_FAILURE() << "the transfer went on";
        } catch (const std::runtime_error& error) {
            EXPECT_STREQ(error.what(), "refused");
        }
    }
}

TEST(BoundedHTTPTransport, CancellingAStreamStopsTheSinkBeforeTheCallerResumes) {
    LocalServer server([](Exchange& exchange) {
        // Announces 1000 bytes but sends 10, so the transfer stays open until it is cancelled.
        exchange.writeRaw("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n0123456789");
        exchange.waitForStop();
    });
    BoundedHTTPTransport transport(16);
    std::atomic<std::size_t> received{0};
    // The first callback may be left null when the status is of no interest.
    HTTPBodySink sink{nullptr, [&](std::string_view bytes) { received += bytes.size(); }};
    auto task = spawn(SerialExecutor::make(), [&]() { return transport.stream(get(server, "/"), sink); });
    while (received < 10) std::this_thread::sleep_for(1ms);
    task.cancel();
    EXPECT_THROW(task.get(), TaskCancelled);
    // Still exactly the 10 bytes sent. Once get() has thrown, the sink must not be called again,
    // because what it refers to may be gone by then.
    EXPECT_EQ(received.load(), 10u);
}
