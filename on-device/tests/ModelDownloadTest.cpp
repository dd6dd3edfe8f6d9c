/*
 * Fetches whole model snapshots from a FakeModelHost and checks the cache they leave behind.
 * start() spawns ModelDownload::fetch on an executor of its own, and fetch() waits for it and
 * turns the folder or the failure into a string. The cache folder lasts for the whole test, so a
 * second fetch sees what the first one left, whether finished or partial. Faults are scripted on
 * the host before the fetch that should meet them.
 */
#include "Download/ModelDownload.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <thread>

#include "Async/Async.hpp"
#include "DownloadTestSupport.hpp"
#include "FakeModelHost.hpp"
#include "test_support/TemporaryFolder.hpp"
#include "Foundation/ServiceError.hpp"

using namespace TavikOnDevice;
using namespace TavikServices;
using namespace TavikOnDevice::testing;
using tavik::testing::FakeModelHost;
using tavik::testing::Fault;
using tavik::testing::HostedFile;
namespace fs = std::filesystem;

namespace {

LocalModel model(std::string repository = "owner/name", std::vector<std::string> required = {"config.json", "sub/model.safetensors"},
                 std::string revision = "main") {
    return LocalModel("test-model", std::move(repository), std::move(required), std::move(revision));
}

struct SnapshotFixture : ::testing::Test {
    FakeModelHost host;
    tavik::test_support::TemporaryFolder folder{"tavik-snapshot"};
    fs::path root = folder / "root";
    fs::path cache = root / "cache";

    SnapshotFixture() {
        // The config and tokenizer files share their content on purpose, so that one blob can
        // serve both. The last two files are hosted but expected to be left out of the snapshot.
        host.addRepository("owner/name", kSha,
                           {{"config.json", kShared, false},
                            {"tokenizer.json", kShared, false},
                            {"sub/model.safetensors", weights(), true},
                            {"README.md", "read me", false},
                            {"convert.py", "print()", false}});
    }

    // The executor doesn't need driving by the test, which may therefore block in get() or cancel
    // from its own thread. The lambda copies what it uses, since start() returns before the task
    // ends.
    Task<fs::path> start(LocalModel entry, std::optional<std::string> revision = std::nullopt) {
        auto services = ModelInstallation::Services::standard(*HostingAddress::parse(host.baseURL()));
        ModelRepository repository(cache, {}, false);
        return spawn(SerialExecutor::make(), [entry, repository, revision, services]() {
            return ModelDownload::fetch(entry, repository, revision, services);
        });
    }
    // The fetched folder, or the failure's text.
    std::string fetch(LocalModel entry = model(), std::optional<std::string> revision = std::nullopt) {
        Task<fs::path> task = start(std::move(entry), std::move(revision));
        try {
            return task.get().string();
        } catch (const ModelTransferError& error) {
            return error.what();
        } catch (const ServiceError& error) {
            return error.code();
        }
    }
    std::string snapshotFolder() const { return (cache / "models--owner--name" / "snapshots" / kSha).string(); }
};

} // namespace

TEST_F(SnapshotFixture, DownloadsTheKeptFilesIntoTheCacheLayout) {
    ASSERT_EQ(fetch(), snapshotFolder());
    fs::path folder = snapshotFolder();
    EXPECT_EQ(contentOf(folder / "config.json"), kShared);
    EXPECT_EQ(contentOf(folder / "tokenizer.json"), kShared);
    EXPECT_EQ(contentOf(folder / "sub/model.safetensors"), weights());
    // The file sits one folder deeper than the snapshot, so its link climbs three levels to reach
    // blobs, not two.
    EXPECT_EQ(fs::read_symlink(folder / "sub/model.safetensors"), "../../../blobs/" + FakeModelHost::sha256Hex(weights()));
    EXPECT_FALSE(fs::exists(folder / "README.md"));
    EXPECT_FALSE(fs::exists(folder / "convert.py"));
    EXPECT_EQ(contentOf(cache / "models--owner--name/refs/main"), kSha);
    std::size_t blobs = 0;
    for (const auto& entry : fs::directory_iterator(cache / "models--owner--name/blobs")) {
        // Partial and resume files carry a suffix after a dot, so a name without one shows that no
        // such leftovers remain.
        EXPECT_EQ(entry.path().filename().string().find('.'), std::string::npos) << entry.path();
        ++blobs;
    }
    // Three files were kept, but two of them have equal content and share a blob.
    EXPECT_EQ(blobs, 2u);
    // The shared content was also transferred once, under whichever of the two names was asked
    // for.
    EXPECT_EQ(host.fileRequests("tokenizer.json").size() + host.fileRequests("config.json").size(), 1u);
    EXPECT_TRUE(host.fileRequests("README.md").empty());

    // Now it is in the cache: no network at all, even with the service gone.
    host.stop();
    EXPECT_EQ(fetch(), snapshotFolder());
}

TEST_F(SnapshotFixture, RevisionsAreCheckedBeforeTheCache) {
    ASSERT_EQ(fetch(), snapshotFolder());
    const std::size_t before = host.requests().size();
    // Lengths of 39 and 41 miss the 40 digits of a commit by one on either side, and "MAIN" shows
    // that the branch name is case-sensitive. The snapshot is already cached, yet each of these is
    // refused, and without a request.
    for (std::string revision : {std::string(39, 'a'), std::string(41, 'a'), std::string("MAIN"), std::string("dev")})
        EXPECT_EQ(fetch(model(), revision), "model_revision") << revision;
    EXPECT_EQ(host.requests().size(), before);
    // Valid forms pass the check: a pinned commit in capitals and "main".
    EXPECT_EQ(fetch(model(), "main"), snapshotFolder());
    // The form is valid, so the host is asked, and the 404 comes from there because it has no such
    // commit.
    EXPECT_EQ(fetch(model(), "0123456789ABCDEF0123456789ABCDEF01234567"), "http(404, nil)");
}

TEST_F(SnapshotFixture, FailuresOfTheDownload) {
    struct Case {
        const char* name;
        LocalModel entry;
        std::vector<Fault> faults; // for sub/model.safetensors
        std::string outcome;
    };
    // The first three cases script no fault and fail on the entry itself; "convert.py" is hosted,
    // but its kind isn't downloaded, so a snapshot requiring it can't be complete. The last two
    // fail while fetching the weights.
    const Case cases[] = {
        {"repository without a namespace", model("name"), {}, "model_repository"},
        {"repository with an empty name", model("owner/"), {}, "model_repository"},
        {"required file of another kind", model("owner/name", {"convert.py"}), {}, "model_incomplete"},
        {"wrong bytes", model(), {Fault::of(Fault::Kind::wrongBytes)}, "integrity(\"sub/model.safetensors\")"},
        {"busy", model(), {Fault::reply(503, "5")}, "http(503, Optional(5.0))"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears the cache so that a case can't succeed or fail on files from the one before.
        fs::remove_all(root);
        host.script("sub/model.safetensors", c.faults);
        EXPECT_EQ(fetch(c.entry), c.outcome);
        fs::path blob = cache / "models--owner--name/blobs" / FakeModelHost::sha256Hex(weights());
        EXPECT_FALSE(fs::exists(blob.string() + ".incomplete"));
        if (!c.faults.empty()) {
            EXPECT_FALSE(fs::exists(blob));
        }
    }
}

TEST_F(SnapshotFixture, WithoutARevisionTheEntrysOwnIsFetched) {
    // No revision is passed, so the commit in the entry is used. A fetch by commit leaves
    // refs/main unwritten, unlike a fetch of "main".
    EXPECT_EQ(fetch(model("owner/name", {"config.json"}, kSha)), snapshotFolder());
    EXPECT_EQ(host.requests().front().target, "/api/models/owner/name/revision/" + kSha + "?blobs=true");
    EXPECT_FALSE(fs::exists(cache / "models--owner--name/refs/main"));
}

TEST_F(SnapshotFixture, ACancelledFetchStopsItsDownloadsAndTheNextOneResumes) {
    host.script("sub/model.safetensors", {Fault::stall(50'000)});
    Task<fs::path> first = start(model());
    fs::path blob = cache / "models--owner--name/blobs" / FakeModelHost::sha256Hex(weights());
    std::error_code error;
    // Waits at least five seconds for the partial file to hold the 50,000 bytes sent before the
    // stall. While the file doesn't exist, file_size sets the error and returns a value that can't
    // match, so the loop goes on.
    for (int i = 0; i < 5000 && fs::file_size(blob.string() + ".incomplete.part", error) != 50'000; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // get() waits for the cancelled task to end, so the resume file is looked for after the
    // download has stopped.
    first.cancel();
    EXPECT_THROW(first.get(), TaskCancelled);
    EXPECT_TRUE(fs::exists(blob.string() + ".resume"));

    EXPECT_EQ(fetch(), snapshotFolder());
    // Bytes 0 to 49,999 are on disk, so the next request starts at offset 50000.
    EXPECT_EQ(host.fileRequests("sub/model.safetensors").back().header("range"), "bytes=50000-");
    EXPECT_EQ(contentOf(blob), weights());
    EXPECT_FALSE(fs::exists(blob.string() + ".resume"));
}
