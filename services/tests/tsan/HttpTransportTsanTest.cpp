// The HTTP transport's worker thread, its callers and cancellations from other threads.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "Async/Async.hpp"
#include "Http/HTTPTransport.hpp"
#include "LocalServer.hpp"

using namespace TavikServices;
using namespace std::chrono_literals;
using tavik::testing::Exchange;
using tavik::testing::LocalServer;

// Sixteen requests share one transport, each on its own serial executor: eight quick ones, and
// eight to /slow, where the server holds its answer until it is stopped or 2 s pass. Eight more
// threads cancel the slow tasks while the quick ones may still be in flight. The server echoes the
// request target as the body, so a reply handed to the wrong caller shows up as a wrong string.
TEST(HttpTransportTsan, ConcurrentRequestsAndCancellationsFromOtherThreads) {
    LocalServer server([](Exchange& exchange) {
        if (exchange.request().target() == "/slow") exchange.waitForStop(2s);
        exchange.respond(200, std::string(exchange.request().target()));
    });
    BoundedHTTPTransport transport(1024);
    std::vector<Task<HTTPReply>> quick, slow;
    for (int i = 0; i < 8; ++i) {
        HTTPRequest request;
        request.url = server.url("/quick" + std::to_string(i));
        quick.push_back(spawn(SerialExecutor::make(), [&transport, request] { return transport.send(request); }));
        HTTPRequest stalled;
        stalled.url = server.url("/slow");
        slow.push_back(spawn(SerialExecutor::make(), [&transport, stalled] { return transport.send(stalled); }));
    }
    std::vector<std::thread> cancellers;
    // The lambdas capture transport by reference, so the tasks are waited for below, before it
    // leaves scope.
    for (auto& task : slow) cancellers.emplace_back([task] { task.cancel(); });
    for (auto& thread : cancellers) thread.join();
    for (int i = 0; i < 8; ++i) EXPECT_EQ(quick[i].get().data, "/quick" + std::to_string(i));
    for (auto& task : slow) EXPECT_THROW(task.get(), TaskCancelled);
}
