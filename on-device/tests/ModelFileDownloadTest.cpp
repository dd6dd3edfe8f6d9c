/*
 * Downloads single files with ModelFileDownload from a FakeModelHost and checks what is left on
 * disk after success, cancellation and failure. Data gathers in a ".part" file beside the
 * destination, and a separate resume file lets a later attempt continue. start() spawns one
 * attempt, and outcomeOf() gives its result as text, empty for success. Scripted faults are used
 * up by successive attempts, so they must be set before the attempt that should meet them.
 */
#include "Download/ModelFileDownload.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>

#include "Async/Async.hpp"
#include "Download/FileVerification.hpp"
#include "Download/ModelTransfer.hpp"
#include "DownloadTestSupport.hpp"
#include "FakeModelHost.hpp"
#include "Foundation/ServiceError.hpp"
#include "test_support/TemporaryFolder.hpp"

using namespace TavikOnDevice;
using namespace TavikServices;
using namespace TavikOnDevice::testing;
using namespace std::chrono_literals;
using tavik::testing::FakeModelHost;
using tavik::testing::Fault;
namespace fs = std::filesystem;

namespace {

struct DownloadFixture : ::testing::Test {
    FakeModelHost host;
    // A running attempt uses this transport and the counters below by reference, so a test must
    // see its task end before the fixture goes away.
    std::unique_ptr<BoundedHTTPTransport> transport = makeDownloadTransport();
    tavik::test_support::TemporaryFolder temporary{"tavik-download"};
    fs::path folder = temporary.path();
    fs::path destination = folder / "h.download";
    fs::path resume = folder / "h.resume";
    std::string content = weights();
    // Atomic because the progress callback runs on the download's executor while the test thread
    // reads the values.
    std::atomic<std::int64_t> lastReport{0};
    std::atomic<int> reports{0};

    DownloadFixture() {
        host.addRepository("owner/name", kSha, {{"model.safetensors", content, true}, {"config.json", "{}", false}});
    }

    std::string url(const std::string& path = "model.safetensors") {
        return host.baseURL() + "owner/name/resolve/" + kSha + "/" + path;
    }
    // Each call makes a new ModelFileDownload, so an attempt can continue an earlier one only
    // through the files on disk. An empty address stands for the hosted weights file.
    Task<void> start(std::optional<std::int64_t> largest = std::nullopt, std::string address = "") {
        if (address.empty()) address = url();
        auto download = std::make_shared<ModelFileDownload>(
            destination, resume,
            [this](std::int64_t bytes) {
                lastReport = bytes;
                ++reports;
            },
            largest);
        return spawn(SerialExecutor::make(), [this, download, address]() { return download->run(address, *transport); });
    }
    // Gives up after 5000 short sleeps, and the check then demands the exact count, not just
    // enough bytes. A failed ASSERT leaves this helper but not the calling test. lastReport isn't
    // reset between attempts, so after an earlier, larger download this would stop waiting at
    // once.
    void waitForBytes(std::int64_t bytes) {
        for (int i = 0; i < 5000 && lastReport < bytes; ++i) std::this_thread::sleep_for(1ms);
        ASSERT_EQ(lastReport.load(), bytes);
    }
};

} // namespace

TEST_F(DownloadFixture, AWholeDownloadReplacesTheDestinationAndReportsRunningTotals) {
    std::ofstream(destination) << "older download";
    EXPECT_EQ(outcomeOf(start()), "");
    EXPECT_EQ(contentOf(destination), content);
    EXPECT_FALSE(fs::exists(resume));
    EXPECT_FALSE(fs::exists(destination.string() + ".part"));
    EXPECT_EQ(lastReport.load(), static_cast<std::int64_t>(content.size()));
    // More than one report shows that progress arrives during the transfer and not just at its
    // end.
    EXPECT_GT(reports.load(), 1);
}

TEST_F(DownloadFixture, ACancelledDownloadKeepsItsResumeDataAndTheNextOneAsksForTheRest) {
    host.script("model.safetensors", {Fault::stall(100'000)});
    Task<void> first = start();
    // Cancelling before this point could leave fewer bytes, and the sizes and range expected below
    // depend on exactly 100,000.
    waitForBytes(100'000);
    first.cancel();
    EXPECT_EQ(outcomeOf(first), "cancelled");
    EXPECT_TRUE(fs::exists(resume));
    EXPECT_FALSE(fs::exists(destination));
    EXPECT_EQ(fs::file_size(destination.string() + ".part"), 100'000u);

    EXPECT_EQ(outcomeOf(start()), "");
    auto requests = host.fileRequests("model.safetensors");
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].header("range"), "");
    EXPECT_EQ(requests[1].header("range"), "bytes=100000-");
    // If-Range makes the range conditional: the server sends the rest only if the file still has
    // this tag, and otherwise the whole new file, so parts of two versions aren't joined.
    EXPECT_EQ(requests[1].header("if-range"), "\"" + FakeModelHost::sha256Hex(content) + "\"");
    EXPECT_EQ(contentOf(destination), content);
    EXPECT_FALSE(fs::exists(resume));
    // The same file passes under both kinds of digest; the last argument selects SHA-256 when true
    // and the git blob id when false.
    EXPECT_TRUE(verify(destination, static_cast<std::int64_t>(content.size()), FakeModelHost::sha256Hex(content), true));
    EXPECT_TRUE(verify(destination, static_cast<std::int64_t>(content.size()), FakeModelHost::gitBlobId(content), false));
}

TEST_F(DownloadFixture, ResumingAfterBrokenTransfers) {
    struct Case {
        const char* name;
        std::vector<Fault> faults; // the first attempt breaks off after 1,000 bytes; then these
        std::string second;        // outcome of the resumed attempt
        std::string range;         // what it asked for
        bool complete;             // the destination holds the file afterwards
    };
    // In the second case the server ignores the range, so the 1,000 bytes already held must be
    // discarded and not put in front of the full body. The content check below would reveal that.
    const Case cases[] = {
        {"the rest arrives", {}, "", "bytes=1000-", true},
        {"the server sends everything again", {Fault::of(Fault::Kind::ignoreRange)}, "", "bytes=1000-", true},
        {"the range is refused", {Fault::reply(416)}, "http(416, nil)", "bytes=1000-", false},
        {"the server is busy", {Fault::reply(503, "120")}, "http(503, Optional(120.0))", "bytes=1000-", false},
        {"broken again", {Fault::disconnect(10)}, "http_connection", "bytes=1000-", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Removes the partial and resume files of the previous case, which would otherwise turn
        // the first attempt into a resumed one.
        fs::remove_all(folder);
        fs::create_directories(folder);
        host.script("model.safetensors", {Fault::disconnect(1000)});
        // Adds to the fault scripted just above: the first attempt meets the disconnect and the
        // second meets these.
        host.script("model.safetensors", c.faults);
        EXPECT_EQ(outcomeOf(start()), "http_connection");
        EXPECT_TRUE(fs::exists(resume));
        EXPECT_EQ(outcomeOf(start()), c.second);
        EXPECT_EQ(host.fileRequests("model.safetensors").back().header("range"), c.range);
        EXPECT_EQ(fs::exists(destination), c.complete);
        // Resume data goes away on success and survives each failure here, even a refused range.
        EXPECT_EQ(fs::exists(resume), !c.complete);
        if (c.complete) {
            EXPECT_EQ(contentOf(destination), content);
        }
    }
}

TEST_F(DownloadFixture, FailuresLeaveTheDestinationAlone) {
    struct Case {
        const char* name;
        std::string path;
        std::vector<Fault> faults;
        std::string failure;
    };
    // A number sent along with the 503 comes back as the optional value in the error; without one
    // it is nil.
    const Case cases[] = {
        {"missing file", "absent.json", {}, "http(404, nil)"},
        {"rate limited", "model.safetensors", {Fault::reply(429)}, "http(429, nil)"},
        {"busy with a hint", "model.safetensors", {Fault::reply(503, "7")}, "http(503, Optional(7.0))"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::ofstream(destination) << "kept";
        host.script(c.path, c.faults);
        EXPECT_EQ(outcomeOf(start(std::nullopt, url(c.path))), c.failure);
        EXPECT_EQ(contentOf(destination), "kept");
        // These attempts start fresh and are refused before any content arrives, so there is
        // nothing to resume, unlike a transfer that breaks off midway.
        EXPECT_FALSE(fs::exists(resume));
    }
}

TEST_F(DownloadFixture, RedirectsAreFollowedWithTheRange) {
    host.setRedirects(true);
    host.script("model.safetensors", {Fault::disconnect(5000)});
    EXPECT_EQ(outcomeOf(start()), "http_connection");
    EXPECT_EQ(outcomeOf(start()), "");
    EXPECT_EQ(contentOf(destination), content);
    auto requests = host.fileRequests("model.safetensors");
    // The redirect is requested anew on each attempt, so index 3 is the transfer of the second
    // one. Its range shows that the header is carried over to the address redirected to.
    ASSERT_EQ(requests.size(), 4u); // two redirects, two transfers
    EXPECT_EQ(requests[3].target, "/cdn/owner/name/" + kSha + "/model.safetensors");
    EXPECT_EQ(requests[3].header("range"), "bytes=5000-");
}

TEST_F(DownloadFixture, ABodyLargerThanTheFileIsDroppedWhileItArrives) {
    // The limit is one byte below the real size, the smallest excess there can be. Unlike a broken
    // connection, this failure also removes the partial file and leaves no resume data, so a later
    // attempt would start from the beginning.
    EXPECT_EQ(outcomeOf(start(static_cast<std::int64_t>(content.size()) - 1)), "http_size");
    EXPECT_FALSE(fs::exists(destination));
    EXPECT_FALSE(fs::exists(resume));
    EXPECT_FALSE(fs::exists(destination.string() + ".part"));
}
