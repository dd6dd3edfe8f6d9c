/*
 * Runs whole installations against a scripted HTTP host and checks the folder tree, the progress
 * reports, the requests the host received and the outcome as text. InstallFixture gives each test
 * its own host, temporary root and store; install() runs one installation to its end, while
 * start() hands back the running task so that a test can cancel it. Faults have to be queued with
 * host.script() before the installation that is to meet them, and the host's request list keeps
 * growing through a test. Replacements for fsync and fdatasync record the order of syncs, and the
 * last test starts this same program as a child, kills it and resumes its work.
 */
#include "Download/ModelInstallation.hpp"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "Async/Async.hpp"
#include "Download/ModelStore.hpp"
#include "DownloadTestSupport.hpp"
#include "FakeModelHost.hpp"
#include "Foundation/ServiceError.hpp"
#include "Records/Json.hpp"
#include "test_support/TemporaryFolder.hpp"

// POSIX leaves this declaration to the program; the child process gets a copy of these variables.
extern char** environ;

using namespace TavikOnDevice;
using namespace TavikServices;
using namespace TavikOnDevice::testing;
using namespace std::chrono_literals;
using tavik::testing::FakeModelHost;
using tavik::testing::Fault;
using tavik::testing::HostedFile;
namespace fs = std::filesystem;

namespace {

// The paths of the files and folders this process syncs while it records.
class SyncLog {
public:
    // Drops what an earlier recording left, so a list holds the syncs of one recording only.
    static void start() {
        std::lock_guard lock(mutex());
        paths().clear();
        recording() = true;
    }
    // Hands out a copy made under the lock, so a sync on another thread cannot change the list
    // while a test reads it.
    static std::vector<std::string> stop() {
        std::lock_guard lock(mutex());
        recording() = false;
        return paths();
    }
    // Turns the descriptor into a path through its link in /proc. The path is the one the file has
    // at the time of the sync, so a file that is renamed later is listed under its earlier name.
    // readlink writes no terminating zero, so the length it returns bounds the string, and a
    // failed lookup adds nothing.
    static void note(int fd) {
        char link[64], target[4096];
        std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
        ssize_t length = ::readlink(link, target, sizeof target);
        std::lock_guard lock(mutex());
        if (recording() && length > 0) paths().emplace_back(target, static_cast<std::size_t>(length));
    }

private:
    // The state sits in function-local statics, which are built on first use, so a sync made
    // before main starts still finds a working mutex and list.
    static std::mutex& mutex() {
        static std::mutex m;
        return m;
    }
    static bool& recording() {
        static bool on = false;
        return on;
    }
    static std::vector<std::string>& paths() {
        static std::vector<std::string> list;
        return list;
    }
};

} // namespace

// This program's own fsync and fdatasync note what they sync, then do it.
extern "C" int fsync(int fd) {
    // RTLD_NEXT finds the definition that comes after this one in the search order, which is the C
    // library's. Calling fsync by name here would call this function again without end. The static
    // keeps the address, so the lookup happens once.
    static auto real = reinterpret_cast<int (*)(int)>(::dlsym(RTLD_NEXT, "fsync"));
    SyncLog::note(fd);
    return real(fd);
}

// Replaced as well, so a sync is logged whichever of the two calls the installation uses.
extern "C" int fdatasync(int fd) {
    static auto real = reinterpret_cast<int (*)(int)>(::dlsym(RTLD_NEXT, "fdatasync"));
    SyncLog::note(fd);
    return real(fd);
}

namespace {

// Two paths with one content (blob ids) and a nested large file (SHA-256).
std::vector<HostedFile> threeFiles() {
    // The last field tells whether the file is identified by a SHA-256 hash (true) or a git blob
    // id (false). README.md is missing from the expected tree below, which shows that the
    // installation leaves out files the model does not need, while tokenizer.json is installed
    // although model() does not list it.
    return {{"config.json", kShared, false},
            {"tokenizer.json", kShared, false},
            {"sub/model.safetensors", weights(), true},
            {"README.md", "not kept", false}};
}

// With the default the installation has to look up which commit "main" stands for; a test passes a
// 40-character commit id instead to ask for that exact commit.
LocalModel model(std::string revision = "main") {
    return LocalModel("test-model", "owner/name", {"config.json", "sub/model.safetensors"}, std::move(revision));
}

// Every item under `root`, one line each: "d path", "f path [content]" or "l path -> target".
std::vector<std::string> treeOf(const fs::path& root, bool withContent = true) {
    std::vector<std::string> lines;
    // The iterator does not descend through links to folders, and symlink_status looks at the link
    // itself, so a link is listed as a link and not as what it points to.
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        std::string path = it->path().lexically_relative(root).string();
        auto status = it->symlink_status();
        if (fs::is_symlink(status)) {
            lines.push_back("l " + path + " -> " + fs::read_symlink(it->path()).string());
        } else if (fs::is_directory(status)) {
            lines.push_back("d " + path);
        } else {
            // Content of 100 bytes or more is left out, so the manifest and the weights appear by
            // path alone and need their own checks. An empty lock file shows as " []".
            std::string content = contentOf(it->path());
            lines.push_back("f " + path + (withContent && content.size() < 100 ? " [" + content + "]" : ""));
        }
    }
    // Folder iteration has no fixed order, so the lines are sorted before they can be compared.
    std::sort(lines.begin(), lines.end());
    return lines;
}

// Members are built in the order they are declared: root needs folder, and store needs root.
// Progress arrives on the installation's thread while the test thread may be reading, hence the
// mutex around the reports and the atomic counter.
struct InstallFixture : ::testing::Test {
    FakeModelHost host;
    tavik::test_support::TemporaryFolder folder{"tavik-install"};
    fs::path root = folder / "root";
    ModelStore store{root};
    // Empty means that the capacity is unknown, which does not stop an installation. Tests set a
    // number to fake a nearly full volume.
    std::optional<std::int64_t> freeBytes;
    std::mutex reportsMutex;
    std::vector<ModelTransferProgress> reports;
    // The byte count of the latest report that was not a verifying one; the cancellation test
    // polls it.
    std::atomic<std::int64_t> downloaded{0};

    InstallFixture() {
        host.addRepository("owner/name", kSha, threeFiles());
    }

    // The standard services pointed at the fake host, except for free space. That callback reads
    // freeBytes when it is called, so the real volume has no influence on a test.
    ModelInstallation::Services services() {
        auto result = ModelInstallation::Services::standard(*HostingAddress::parse(host.baseURL()));
        result.freeSpace = [this](const fs::path&) { return freeBytes; };
        return result;
    }
    // Starts an installation on an executor of its own and returns at once. The entry, root,
    // callback and services are copied into the task, but the callbacks hold a pointer to this
    // fixture, so a test has to wait for the task before the fixture goes away.
    Task<void> start(LocalModel entry = model()) {
        auto onProgress = [this](ModelTransferProgress progress) {
            std::lock_guard lock(reportsMutex);
            reports.push_back(progress);
            // Verifying reports are skipped, so the counter follows the transfer of bytes and not
            // the checks.
            if (!progress.verifying) downloaded = progress.completed;
        };
        return spawn(SerialExecutor::make(), [entry, root = root, onProgress, services = services()]() {
            return ModelInstallation::install(entry, root, onProgress, services);
        });
    }
    // Waits for the task and gives an empty string for success, or a short text for the error,
    // such as "storage" or "http(404, nil)".
    std::string install(LocalModel entry = model()) { return outcomeOf(start(std::move(entry))); }

    std::string weightsHash() const { return FakeModelHost::sha256Hex(weights()); }
    // Where bytes collect during a transfer: for a hash ab12 this is
    // transfers/test-model/ab12.download.part.
    fs::path weightsPart() { return store.downloadFile(model(), weightsHash()).string() + ".part"; }
};

} // namespace

TEST_F(InstallFixture, AThreeFileRepositoryGivesTheStoreTreeExactly) {
    for (std::string revision : {std::string("main"), kSha}) {
        SCOPED_TRACE(revision);
        // The second pass has to start from nothing, or the first pass's files would satisfy it.
        // The host is not reset, so its request counts add up over both passes.
        fs::remove_all(root);
        ASSERT_EQ(install(model(revision)), "");
        const std::string shared = FakeModelHost::gitBlobId(kShared);
        const std::string large = weightsHash();
        const std::string repo = "hub/models--owner--name/";
        std::vector<std::string> expected = {
            "d hub",
            "d hub/.locks",
            "d hub/.locks/models--owner--name",
            "d hub/.locks/models--owner--name/blobs",
            "f hub/.locks/models--owner--name/blobs/" + large + ".lock []",
            "f hub/.locks/models--owner--name/blobs/" + shared + ".lock []",
            "d " + repo.substr(0, repo.size() - 1),
            "d " + repo + "blobs",
            "f " + repo + "blobs/" + large,
            "f " + repo + "blobs/" + shared + " [" + kShared + "]",
            "d " + repo + "snapshots",
            "d " + repo + "snapshots/" + kSha,
            "l " + repo + "snapshots/" + kSha + "/config.json -> ../../blobs/" + shared,
            "d " + repo + "snapshots/" + kSha + "/sub",
            "l " + repo + "snapshots/" + kSha + "/sub/model.safetensors -> ../../../blobs/" + large,
            "l " + repo + "snapshots/" + kSha + "/tokenizer.json -> ../../blobs/" + shared,
            "d installed",
            "f installed/test-model [" + kSha + "]",
            "d transfers",
            "d transfers/test-model",
            "f transfers/test-model.lock.lock []",
            "f transfers/test-model/manifest.json",
        };
        // A commit id needs no ref; only the branch name has to be recorded together with the
        // commit it led to.
        if (revision == "main") {
            expected.push_back("d " + repo + "refs");
            expected.push_back("f " + repo + "refs/main [" + kSha + "]");
        }
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(treeOf(root), expected);
        // The tree lists the large blob without its content, so the bytes are compared here.
        EXPECT_EQ(contentOf(store.blob(model(), large)), weights());
        EXPECT_EQ(fs::status(store.modelLockFile(model())).permissions() & fs::perms::all,
                  fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
        // The manifest keeps one entry per path: three entries, although two of them share a blob.
        ModelInstallation::Manifest kept = decodeManifest(contentOf(store.manifestFile(model())));
        EXPECT_EQ(kept.sha, kSha);
        EXPECT_EQ(kept.files.size(), 3u);
    }
    // The shared content was downloaded once per installation.
    EXPECT_EQ(host.fileRequests("config.json").size(), 2u);
    // tokenizer.json has the same blob id as config.json, which is placed first, so its path is
    // not requested in either pass.
    EXPECT_EQ(host.fileRequests("tokenizer.json").size(), 0u);
}

TEST_F(InstallFixture, ProgressCountsEveryEntryAndEndsWithTheTotal) {
    ASSERT_EQ(install(), "");
    // Progress counts paths, so the shared content enters the total twice although it is
    // transferred once. The free space check further down counts it once.
    const std::int64_t total = 2 * static_cast<std::int64_t>(kShared.size()) + static_cast<std::int64_t>(weights().size());
    const std::int64_t small = static_cast<std::int64_t>(kShared.size());
    // Guards the fixed indexes below. The number of reports in the middle depends on how the bytes
    // of the weights arrive, so only the first four and the last three are compared.
    ASSERT_GE(reports.size(), 6u);
    for (const auto& report : reports) EXPECT_EQ(report.total, total);
    // config.json: bytes, then finished and verified; tokenizer.json: its download verifies.
    EXPECT_EQ(reports[0], (ModelTransferProgress{small, total, false}));
    EXPECT_EQ(reports[1], (ModelTransferProgress{small, total, true}));
    EXPECT_EQ(reports[2], (ModelTransferProgress{small, total, true}));
    EXPECT_EQ(reports[3], (ModelTransferProgress{2 * small, total, true}));
    // The weights end as config.json did, with two verifying reports at the full count. One report
    // with verifying off then closes the installation.
    EXPECT_EQ(reports[reports.size() - 3], (ModelTransferProgress{total, total, true}));
    EXPECT_EQ(reports[reports.size() - 2], (ModelTransferProgress{total, total, true}));
    EXPECT_EQ(reports.back(), (ModelTransferProgress{total, total, false}));

    // Everything in place: nothing is downloaded and the only report is the last one.
    reports.clear();
    // Compares the count of all requests, so the second run may not even ask for the metadata
    // again; the manifest on disk is enough.
    auto before = host.requests().size();
    ASSERT_EQ(install(), "");
    EXPECT_EQ(host.requests().size(), before);
    EXPECT_EQ(reports, (std::vector<ModelTransferProgress>{{total, total, false}}));
}

TEST_F(InstallFixture, ACancelledInstallationResumesTheFileWithARange) {
    // The host sends 100,000 bytes of the weights and then goes quiet, which holds the transfer at
    // a known point until it is cancelled.
    host.script("sub/model.safetensors", {Fault::stall(100'000)});
    Task<void> first = start();
    // The two small files are counted before the weights, so the stall is reached at 100,000 plus
    // twice the shared size. Cancelling earlier would keep fewer bytes and change the range
    // expected below. The loop gives up after 5,000 rounds, so a fault cannot hang the test.
    for (int i = 0; i < 5000 && downloaded < 100'000 + 2 * static_cast<std::int64_t>(kShared.size()); ++i)
        std::this_thread::sleep_for(1ms);
    first.cancel();
    EXPECT_EQ(outcomeOf(first), "cancelled");
    EXPECT_TRUE(fs::exists(store.resumeFile(model(), weightsHash())));
    // The marker stands for a complete installation, so a cancelled one must not have it.
    EXPECT_FALSE(fs::exists(store.marker(model())));

    EXPECT_EQ(install(), "");
    auto requests = host.fileRequests("sub/model.safetensors");
    ASSERT_EQ(requests.size(), 2u);
    // Bytes 0 to 99,999 were kept, so the request starts at offset 100,000, the first one missing.
    EXPECT_EQ(requests[1].header("range"), "bytes=100000-");
    EXPECT_EQ(contentOf(store.blob(model(), weightsHash())), weights());
    EXPECT_FALSE(fs::exists(store.resumeFile(model(), weightsHash())));
}

// In each row a first installation breaks off after 1,000 bytes and a second one meets the listed
// faults. A 416, a 410 or a range at the wrong place means the kept bytes are no use, so the file
// is requested once more from the start; a second refusal ends the installation. A 503 or a broken
// connection says nothing against the kept bytes, so there is no second request.
TEST_F(InstallFixture, RefusedResumeDataStartsTheFileOverOnce) {
    struct Case {
        const char* name;
        std::vector<Fault> faults; // after the first attempt broke off
        std::string outcome;
        std::vector<std::string> ranges; // of the requests after the broken one
    };
    const Case cases[] = {
        {"416, then the whole file", {Fault::reply(416)}, "", {"bytes=1000-", ""}},
        {"410, then the whole file", {Fault::reply(410)}, "", {"bytes=1000-", ""}},
        {"a range that does not continue", {Fault::of(Fault::Kind::misplacedRange)}, "", {"bytes=1000-", ""}},
        {"416 twice", {Fault::reply(416), Fault::reply(416)}, "http(416, nil)", {"bytes=1000-", ""}},
        {"busy: no restart", {Fault::reply(503)}, "http(503, nil)", {"bytes=1000-"}},
        {"broken again: no restart", {Fault::disconnect(10)}, "http_connection", {"bytes=1000-"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(root);
        host.script("sub/model.safetensors", {Fault::disconnect(1000)});
        ASSERT_EQ(install(), "http_connection");
        EXPECT_TRUE(fs::exists(store.resumeFile(model(), weightsHash())));
        // The host still holds the requests of earlier rows and of the broken attempt; those of
        // the second attempt begin at this index.
        std::size_t before = host.fileRequests("sub/model.safetensors").size();
        host.script("sub/model.safetensors", c.faults);
        EXPECT_EQ(install(), c.outcome);
        auto requests = host.fileRequests("sub/model.safetensors");
        std::vector<std::string> ranges;
        for (std::size_t i = before; i < requests.size(); ++i) ranges.push_back(requests[i].header("range"));
        EXPECT_EQ(ranges, c.ranges);
        // The marker must be there exactly when the outcome is success.
        EXPECT_EQ(fs::exists(store.marker(model())), c.outcome.empty());
    }
    // Without kept bytes a 416 is an error like any other.
    fs::remove_all(root);
    // One fault is queued and the installation fails with it. If it tried again here, the next
    // request would succeed and the outcome would be empty.
    host.script("sub/model.safetensors", {Fault::reply(416)});
    EXPECT_EQ(install(), "http(416, nil)");
}

TEST_F(InstallFixture, WrongBytesAreDeletedAndDownloadedAgainNextTime) {
    const std::pair<std::string, Fault> cases[] = {
        {"config.json", Fault::of(Fault::Kind::wrongBytes)},
        {"sub/model.safetensors", Fault::of(Fault::Kind::wrongBytes)},
        {"sub/model.safetensors", Fault::of(Fault::Kind::extraBytes, 100'000)},
    };
    for (const auto& [path, fault] : cases) {
        SCOPED_TRACE(path);
        fs::remove_all(root);
        host.script(path, {fault});
        // The error names the path in the repository, not the hash under which the file is stored.
        EXPECT_EQ(install(), "integrity(\"" + path + "\")");
        // Download files are named by hash, and the two kinds of file use different ones: a git
        // blob id for the small file, SHA-256 for the weights.
        std::string hash = path == "config.json" ? FakeModelHost::gitBlobId(kShared) : weightsHash();
        EXPECT_FALSE(fs::exists(store.downloadFile(model(), hash)));
        // The single queued fault is used up, so this run gets the right bytes. It could not
        // succeed if the wrong ones had been kept and continued.
        EXPECT_EQ(install(), "");
    }
}

TEST_F(InstallFixture, ACorruptBlobIsReplacedByAVerifiedDownload) {
    ASSERT_EQ(install(), "");
    fs::path blob = store.blob(model(), weightsHash());
    std::string corrupt = weights();
    // One byte changes and the length stays the same, so comparing sizes would not find the
    // damage; the blob has to be hashed although the marker is present.
    corrupt[10] = '!';
    std::ofstream(blob, std::ios::binary | std::ios::trunc) << corrupt;
    ASSERT_EQ(install(), "");
    EXPECT_EQ(contentOf(blob), weights());
    // One request for each of the two installations: the damaged blob was fetched again in full.
    EXPECT_EQ(host.fileRequests("sub/model.safetensors").size(), 2u);
}

TEST_F(InstallFixture, FreeSpaceMustHoldTheMissingFilesAndTheMarginUnlessNothingIsMissing) {
    const std::int64_t missing = static_cast<std::int64_t>(kShared.size() + weights().size()); // shared counted once
    struct Case {
        const char* name;
        std::optional<std::int64_t> free;
        std::string outcome;
    };
    // The limit is inclusive: with the margin added, exactly the missing bytes are enough and one
    // byte less is refused.
    const Case cases[] = {
        {"one byte short", missing + ModelInstallation::kFreeSpaceMargin - 1, "storage"},
        {"just enough", missing + ModelInstallation::kFreeSpaceMargin, ""},
        {"capacity unknown", std::nullopt, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(root);
        auto before = host.requests().size();
        freeBytes = c.free;
        EXPECT_EQ(install(), c.outcome);
        if (!c.outcome.empty()) {
            EXPECT_EQ(host.requests().size(), before + 1); // the metadata only
        }
    }
    // With everything in place nothing is missing, and a full volume is no obstacle.
    freeBytes = 0;
    EXPECT_EQ(install(), "");
}

TEST_F(InstallFixture, MetadataFaultsFailTheInstallation) {
    struct Case {
        const char* name;
        std::vector<HostedFile> files;
        Fault fault;
        std::string outcome;
    };
    // The hint "120" of a busy service comes back in the error as 120.0, while the 429 without one
    // gives nil. In the last row the file list is the trouble: one path with ".." makes the
    // installation refuse the whole record, although the files the model needs are listed too.
    const Case cases[] = {
        {"oversized record", threeFiles(), Fault::of(Fault::Kind::oversized), "metadata"},
        {"missing blob ids", threeFiles(), Fault::of(Fault::Kind::missingBlobIds), "metadata"},
        {"not JSON", threeFiles(), Fault::of(Fault::Kind::notJson), "json"},
        {"busy with a hint", threeFiles(), Fault::reply(503, "120"), "http(503, Optional(120.0))"},
        {"rate limited", threeFiles(), Fault::reply(429), "http(429, nil)"},
        {"path climbing out", {{"../config.json", kShared, false}, {"config.json", kShared, false}, {"sub/model.safetensors", "w", true}},
         Fault::of(Fault::Kind::ignoreRange), "metadata"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(root);
        host.addRepository("owner/name", kSha, c.files);
        host.script(std::string(FakeModelHost::kMetadata), {c.fault});
        EXPECT_EQ(install(), c.outcome);
        // The record is checked before anything is written, so a refused one leaves no manifest
        // and no hub folder behind.
        EXPECT_FALSE(fs::exists(store.manifestFile(model())));
        EXPECT_FALSE(fs::exists(store.hub()));
    }
    fs::remove_all(root);
    // The host has no repository of this name and answers 404.
    EXPECT_EQ(install(LocalModel("test-model", "owner/other", {}, "main")), "http(404, nil)");
}

TEST_F(InstallFixture, AModelWithoutARepositoryAsksTheServiceNothing) {
    // This model names no repository, so the installation has to fail before its first request.
    EXPECT_EQ(install(LocalModel::languageIdentifier(std::nullopt, std::nullopt)), "metadata");
    EXPECT_TRUE(host.requests().empty());
}

TEST_F(InstallFixture, AKeptManifestPinsTheTransfer) {
    ASSERT_EQ(install(model(kSha)), "");
    // The service moved on, but the transfer stays at the commit it started with.
    host.addRepository("owner/name", std::string(40, 'f'), threeFiles());
    // The revision is "main" here, which the host would now resolve to the new commit; the
    // manifest on disk is used instead.
    ASSERT_EQ(install(), "");
    EXPECT_EQ(contentOf(store.marker(model())), kSha);
    // An explicit commit that differs from the manifest's cannot be satisfied by the kept
    // transfer, and it is refused instead of silently installing the other commit.
    EXPECT_EQ(install(model(std::string(40, 'f'))), "metadata");
}

// A process that ended after the last byte of a file but before placing it left a whole part file:
// the next run places it without a request when it verifies, and fetches it afresh otherwise.
TEST_F(InstallFixture, AWholePartFileIsPlacedWithoutFetchingItAgain) {
    std::string wrong = weights();
    // Same length, one byte different: only the hash can tell this part file from a good one.
    wrong[5] = '!';
    const std::pair<std::string, bool> cases[] = {{weights(), false}, {wrong, true}};
    for (const auto& [kept, fetched] : cases) {
        SCOPED_TRACE(fetched);
        fs::remove_all(root);
        const std::size_t before = host.fileRequests("sub/model.safetensors").size();
        // No installation has run since the root was deleted, so the transfer folder is made by
        // hand.
        fs::create_directories(weightsPart().parent_path());
        std::ofstream(weightsPart(), std::ios::binary) << kept;
        // The inner quotes belong to the validator's value, in the form of an HTTP entity tag.
        writeAtomically(store.resumeFile(model(), weightsHash()), "{\"validator\":\"\\\"v1\\\"\"}");
        EXPECT_EQ(install(), "");
        // Earlier rows and runs have added to the host's list, so only growth since the start of
        // this row counts.
        EXPECT_EQ(host.fileRequests("sub/model.safetensors").size() > before, fetched);
        EXPECT_EQ(contentOf(store.blob(model(), weightsHash())), weights());
        EXPECT_FALSE(fs::exists(weightsPart()));
        EXPECT_FALSE(fs::exists(store.resumeFile(model(), weightsHash())));
    }
}

// After a power loss the marker must never name a file whose bytes were not on the disk: every blob
// and the folders that name it are synced before the marker is written.
TEST_F(InstallFixture, EveryFileAndFolderIsOnTheDiskBeforeTheMarker) {
    SyncLog::start();
    ASSERT_EQ(install(), "");
    std::vector<std::string> synced = SyncLog::stop();
    const std::string marker = store.marker(model()).string();
    // Matches by prefix, because the marker is synced under a temporary name that begins with its
    // own path and is renamed afterwards.
    auto markerSync = std::find_if(synced.begin(), synced.end(), [&](const std::string& path) { return path.starts_with(marker); });
    ASSERT_NE(markerSync, synced.end());
    std::vector<std::string> before(synced.begin(), markerSync);
    // Compares whole paths, so a blob counts only when it was synced under its final name; a sync
    // under its download name would not do.
    auto syncedBefore = [&](const fs::path& path) {
        return std::find(before.begin(), before.end(), path.string()) != before.end();
    };
    for (const auto& hash : {FakeModelHost::gitBlobId(kShared), weightsHash()}) {
        EXPECT_TRUE(syncedBefore(store.blob(model(), hash))) << hash;
    }
    // Syncing a file does not make its name durable; the folder holding the name has to be synced
    // too. The three folders checked hold the blobs, the nested link and the top-level links.
    EXPECT_TRUE(syncedBefore(store.blob(model(), weightsHash()).parent_path()));
    EXPECT_TRUE(syncedBefore(store.snapshotEntry(model(), kSha, "sub/model.safetensors").parent_path()));
    EXPECT_TRUE(syncedBefore(store.snapshotEntry(model(), kSha, "config.json").parent_path()));
    // The marker's own rename is made durable too.
    EXPECT_NE(std::find(markerSync, synced.end(), store.installedFolder().string()), synced.end());
}

// Run in a child process by the next test: installs from the environment's service into its root.
TEST(ModelInstallationChild, InstallsWhatTheParentAsks) {
    const char* base = std::getenv("TAVIK_TEST_INSTALL_BASE");
    const char* root = std::getenv("TAVIK_TEST_INSTALL_ROOT");
    // In an ordinary run the variables are not set and this test does nothing.
    if (!base || !root) GTEST_SKIP() << "run by InstallFixture.AKilledProcessResumesWhenRunAgain";
    auto services = ModelInstallation::Services::standard(*HostingAddress::parse(base));
    services.freeSpace = [](const fs::path&) { return std::nullopt; };
    // get() waits for the task and passes on its error, which also keeps the locals captured by
    // reference alive for as long as they are used.
    spawn(SerialExecutor::make(), [&]() { return ModelInstallation::install(model(), root, nullptr, services); }).get();
}

TEST_F(InstallFixture, AKilledProcessResumesWhenRunAgain) {
    // The host lives in this process, so it outlasts the child. The stall is used up by the
    // child's request, and the second installation gets a normal answer.
    host.script("sub/model.safetensors", {Fault::stall(100'000)});
    std::string self = fs::read_symlink("/proc/self/exe").string();
    std::string filter = "--gtest_filter=ModelInstallationChild.*";
    std::vector<std::string> environment = {"TAVIK_TEST_INSTALL_BASE=" + host.baseURL(), "TAVIK_TEST_INSTALL_ROOT=" + root.string()};
    // The list has to be complete before envp takes pointers into its strings, because growing it
    // could move them.
    for (char** e = environ; *e; ++e) environment.emplace_back(*e);
    std::vector<char*> argv = {self.data(), filter.data(), nullptr};
    std::vector<char*> envp;
    for (auto& e : environment) envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_t child = -1;
    ASSERT_EQ(posix_spawn(&child, self.c_str(), nullptr, nullptr, argv.data(), envp.data()), 0);
    // Kills the child and collects its status. The destructor does the same when an ASSERT leaves
    // the test early, so no stalled child stays behind; setting pid to -1 makes a second call do
    // nothing.
    struct Reaper {
        pid_t pid;
        int status = 0;
        ~Reaper() { reap(); }
        void reap() {
            if (pid <= 0) return;
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            pid = -1;
        }
    } reaper{child};
    auto partSize = [&] {
        std::error_code error;
        // The part file does not exist at first. The error overload turns that into size 0 instead
        // of an exception.
        auto size = fs::file_size(weightsPart(), error);
        return error ? 0 : size;
    };
    // Waits for the stall point, so the kill lands at a known size. The bound keeps a child that
    // failed early from hanging the test.
    for (int i = 0; i < 10'000 && partSize() < 100'000; ++i) std::this_thread::sleep_for(1ms);
    reaper.reap();
    // Proves that the signal ended the child; one that had finished or failed by itself would have
    // exited normally.
    ASSERT_TRUE(WIFSIGNALED(reaper.status));
    ASSERT_EQ(fs::file_size(weightsPart()), 100'000u);

    EXPECT_EQ(install(), "");
    auto requests = host.fileRequests("sub/model.safetensors");
    ASSERT_EQ(requests.size(), 2u);
    // This process knows nothing of the child's transfer except what is on disk, and still
    // continues at the first missing byte.
    EXPECT_EQ(requests[1].header("range"), "bytes=100000-");
    EXPECT_EQ(contentOf(store.blob(model(), weightsHash())), weights());
}
