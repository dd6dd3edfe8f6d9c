#include "FakeModelHost.hpp"

#include <gtest/gtest.h>

#include "Async/Async.hpp"
#include "DownloadTestSupport.hpp"
#include "Foundation/ServiceError.hpp"
#include "Http/HTTPTransport.hpp"

using namespace TavikServices;
using tavik::testing::FakeModelHost;
using tavik::testing::Fault;
using tavik::testing::HostedFile;
using namespace TavikOnDevice::testing;

namespace {

// Sends one request through the production transport and returns the reply.
HTTPReply get(const std::string& url, std::vector<std::pair<std::string, std::string>> headers = {}) {
    // 16 << 20 is 16,777,216, about twice the 8,388,609 bytes of the oversized record that one
    // test reads whole through this transport.
    BoundedHTTPTransport transport(BoundedHTTPTransport::Options{16 << 20});
    HTTPRequest request{"GET", url, std::move(headers), ""};
    // The task borrows `transport` and `request` by reference; that holds because `.get()` waits
    // here for its end. It also passes on a ServiceError thrown by the transport, which the broken
    // transfer test catches.
    return spawn(SerialExecutor::make(), [&]() { return transport.send(request); }).get();
}

struct HostFixture : ::testing::Test {
    FakeModelHost host;
    HostFixture() {
        // Paths and contents are repeated literally in the tests: sizes 7 and 10, the hashes, and
        // the byte positions of "0123456789".
        host.addRepository("owner/name", kSha,
                           {{"config.json", "{\"a\":1}", false}, {"sub/w.safetensors", "0123456789", true}});
    }
    std::string file(const std::string& path, const std::string& revision = kSha) {
        return host.baseURL() + "owner/name/resolve/" + revision + "/" + path;
    }
};

} // namespace

TEST_F(HostFixture, ListsTheRepositoryWithBlobIdsAndLargeFileData) {
    HTTPReply reply = get(host.baseURL() + "api/models/owner/name/revision/main?blobs=true");
    ASSERT_EQ(reply.status, 200);
    // The text is compared whole, so the order of keys and files counts too. The large file has
    // both a blob id and "lfs" data, the small one a blob id alone.
    EXPECT_EQ(reply.data, "{\"id\":\"owner/name\",\"sha\":\"" + kSha +
                              "\",\"siblings\":[{\"rfilename\":\"config.json\",\"size\":7,\"blobId\":\"" +
                              FakeModelHost::gitBlobId("{\"a\":1}") +
                              "\"},{\"rfilename\":\"sub/w.safetensors\",\"size\":10,\"blobId\":\"" +
                              FakeModelHost::gitBlobId("0123456789") + "\",\"lfs\":{\"sha256\":\"" +
                              FakeModelHost::sha256Hex("0123456789") + "\",\"size\":10,\"pointerSize\":134}}]}");
    EXPECT_EQ(get(host.baseURL() + "api/models/owner/name/revision/" + std::string(40, 'f')).status, 404);
    EXPECT_EQ(get(host.baseURL() + "api/models/owner/other/revision/main").status, 404);
}

TEST_F(HostFixture, ServesRangesOnlyWhileTheValidatorHolds) {
    // A large file's ETag is its SHA-256 in double quotes; the quotes belong to the value that
    // If-Range has to repeat.
    const std::string etag = "\"" + FakeModelHost::sha256Hex("0123456789") + "\"";
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> headers;
        std::int64_t status;
        std::string body;
        std::string contentRange;
    };
    const Case cases[] = {
        {"whole", {}, 200, "0123456789", ""},
        {"open range", {{"Range", "bytes=4-"}, {"If-Range", etag}}, 206, "456789", "bytes 4-9/10"},
        {"closed range", {{"Range", "bytes=2-3"}}, 206, "23", "bytes 2-3/10"},
        {"stale validator", {{"Range", "bytes=4-"}, {"If-Range", "\"other\""}}, 200, "0123456789", ""},
        {"past the end", {{"Range", "bytes=10-"}, {"If-Range", etag}}, 416, "", "bytes */10"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HTTPReply reply = get(file("sub/w.safetensors"), c.headers);
        EXPECT_EQ(reply.status, c.status);
        EXPECT_EQ(reply.data, c.body);
        EXPECT_EQ(reply.header("Content-Range").value_or(""), c.contentRange);
        if (c.status != 416) {
            EXPECT_EQ(reply.header("ETag"), etag);
        }
    }
}

TEST_F(HostFixture, ScriptedFaultsAreUsedOncePerRequestInOrder) {
    // Three faults for four requests: the fourth finds the queue empty and gets the true file.
    host.script("config.json", {Fault::reply(503, "120"), Fault::reply(429), Fault::of(Fault::Kind::wrongBytes)});
    HTTPReply busy = get(file("config.json"));
    EXPECT_EQ(busy.status, 503);
    EXPECT_EQ(busy.header("Retry-After"), "120");
    HTTPReply limited = get(file("config.json"));
    EXPECT_EQ(limited.status, 429);
    EXPECT_FALSE(limited.header("Retry-After"));
    HTTPReply wrong = get(file("config.json"));
    EXPECT_EQ(wrong.status, 200);
    // The length stays right, so a size check alone would not notice this fault.
    EXPECT_EQ(wrong.data.size(), 7u);
    EXPECT_NE(wrong.data, "{\"a\":1}");
    EXPECT_EQ(get(file("config.json")).data, "{\"a\":1}");
    // Requests answered with a fault are logged as well.
    EXPECT_EQ(host.fileRequests("config.json").size(), 4u);
}

TEST_F(HostFixture, BrokenTransfersEndWithTheConnection) {
    // The reply declares 10 bytes and closes after 3.
    host.script("sub/w.safetensors", {Fault::disconnect(3)});
    try {
        get(file("sub/w.safetensors"));
        ADD_FAILURE() << "a short body was accepted";
    } catch (const ServiceError& error) {
        EXPECT_EQ(error.code(), "http_connection");
    }
}

TEST_F(HostFixture, MetadataFaultsAndRedirects) {
    const std::string metadata = host.baseURL() + "api/models/owner/name/revision/main?blobs=true";
    host.script(std::string(FakeModelHost::kMetadata), {Fault::of(Fault::Kind::oversized), Fault::of(Fault::Kind::notJson),
                                                        Fault::of(Fault::Kind::missingBlobIds)});
    // 8 * 1024 * 1024 + 1 bytes, one past 8 MiB.
    EXPECT_EQ(get(metadata).data.size(), 8'388'609u);
    EXPECT_EQ(get(metadata).data.front(), '<');
    std::string listing = get(metadata).data;
    // Searches for the small file's own id, as the large file may still list one.
    EXPECT_EQ(listing.find("\"blobId\":\"" + FakeModelHost::gitBlobId("{\"a\":1}")), std::string::npos);
    EXPECT_NE(listing.find("\"lfs\""), std::string::npos);

    host.setRedirects(true);
    // Asked for as "main", but the redirect names the commit. The transport hands back the 302
    // instead of following it, so the test requests the new address itself.
    HTTPReply moved = get(file("config.json", "main"));
    EXPECT_EQ(moved.status, 302);
    EXPECT_EQ(moved.header("Location"), "/cdn/owner/name/" + kSha + "/config.json");
    EXPECT_EQ(get(host.baseURL() + "cdn/owner/name/" + kSha + "/config.json").data, "{\"a\":1}");
}
