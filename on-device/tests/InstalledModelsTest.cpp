/*
 * Builds model caches on disk and checks what scanInstalledModels and directorySize report about
 * them. cacheModel() writes the blob, snapshot links and ref that a scan finds, while
 * ModelStore::writeMarker() records ownership separately. The tests combine the two in the store's
 * own hub and in an external cache, then compare the installed paths, owned names and sizes as
 * whole collections.
 */
#include "Download/InstalledModels.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <unistd.h>

#include "Download/ModelStore.hpp"
#include "DownloadTestSupport.hpp"
#include "Models/ModelRepository.hpp"
#include "test_support/TemporaryFolder.hpp"

using namespace TavikOnDevice;
using namespace TavikServices;
namespace fs = std::filesystem;
using namespace TavikOnDevice::testing;

namespace {

class InstalledModelsScan : public ::testing::Test {
protected:
    // A snapshot of `model` in the cache layout under `cache`: two paths sharing one blob of
    // `bytes` bytes and the ref main.
    void cacheModel(const fs::path& cache, const LocalModel& model, std::size_t bytes) {
        fs::path blob = cache / ModelRepository::repositoryFolderName(model.repository()) / "blobs" / "h";
        fs::create_directories(blob.parent_path());
        std::ofstream(blob) << std::string(bytes, 'x');
        fs::path snapshot = cache / ModelRepository::repositoryFolderName(model.repository()) / "snapshots" / kSha;
        fs::create_directories(snapshot);
        // The targets are relative to the snapshot folder: two levels up is the repository folder,
        // which holds blobs. Both names lead to one blob, so a size that followed each link would
        // count it twice.
        fs::create_symlink("../../blobs/h", snapshot / "a.json");
        fs::create_symlink("../../blobs/h", snapshot / "b.json");
        writeAtomically(cache / ModelRepository::repositoryFolderName(model.repository()) / "refs" / "main", kSha);
    }

    tavik::test_support::TemporaryFolder folder{"tavik-scan"};
    fs::path base = folder.path();
    LocalModel both{"both", "org/both", {"a.json", "b.json"}, "main"};
    LocalModel stale{"stale", "org/stale", {"a.json"}, "main"};
    LocalModel outside{"outside", "org/outside", {"a.json"}, "main"};
    LocalModel absent{"absent", "org/absent", {"a.json"}, "main"};
};

} // namespace

TEST_F(InstalledModelsScan, HubCacheFirstThenExternalWithOwnershipBySizeOfBlobs) {
    fs::path root = base / "root", external = base / "external" / "hub";
    ModelStore store(root);
    cacheModel(store.hub(), both, 10);
    store.writeMarker(both, kSha);
    // A second copy with another size: the expected path and the 10 bytes below show that the
    // hub's copy wins over this one.
    cacheModel(external, both, 99);
    // Marker left, snapshot gone: owned but not installed.
    cacheModel(store.hub(), stale, 7);
    fs::remove_all(store.repositoryFolder(stale) / "snapshots");
    store.writeMarker(stale, kSha);
    cacheModel(external, outside, 5);

    InstalledModels result = scanInstalledModels(root, external, {both, stale, outside, absent});
    EXPECT_EQ(result.installed, (std::map<std::string, fs::path>{
                                    {"both", store.repositoryFolder(both) / "snapshots" / kSha},
                                    {"outside", external / "models--org--outside" / "snapshots" / kSha}}));
    // "outside" is installed but has no marker, so it isn't owned; "stale" is the reverse.
    EXPECT_EQ(result.owned, (std::set<std::string>{"both", "stale"}));
    // Owned: the blobs folder; installed elsewhere: the resolved folder, each blob once.
    EXPECT_EQ(result.sizes, (std::map<std::string, std::int64_t>{{"both", 10}, {"stale", 7}, {"outside", 5}}));
}

TEST_F(InstalledModelsScan, AnEmptyOrMissingExternalPathIsNoCache) {
    // A cache in the working folder must not count as the external cache.
    cacheModel(base, outside, 5);
    // The working folder belongs to the whole process, so it is restored before the results are
    // checked. While it is base, an empty path treated as relative would find the cached model
    // there.
    fs::path previous = fs::current_path();
    fs::current_path(base);
    InstalledModels empty = scanInstalledModels(base / "root", fs::path(), {outside});
    InstalledModels missing = scanInstalledModels(base / "root", base / "nowhere", {outside});
    fs::current_path(previous);
    EXPECT_EQ(empty, InstalledModels{});
    EXPECT_EQ(missing, InstalledModels{});
}

TEST_F(InstalledModelsScan, DirectorySizeCountsEachResolvedFileOnce) {
    cacheModel(base / "hub", both, 10);
    std::ofstream(base / "hub" / ".hidden") << "abc";
    // The blob can be reached by its own path and two links but adds its 10 bytes once; the 40 are
    // the commit hash in refs/main.
    EXPECT_EQ(directorySize(base / "hub"), 10 + 3 + 40); // blob, hidden file, ref
    // A missing folder has size zero rather than raising an error.
    EXPECT_EQ(directorySize(base / "no-such-folder"), 0);
}
