/*
 * Pins down the on-disk layout of ModelStore and the helpers that write it. The path tests work on
 * names alone and touch no disk; the manifest test fixes the exact JSON text and what the reader
 * accepts. The tree tests write blobs, links, the ref and the marker into a temporary root, then
 * read them back directly and through ModelRepository, so writer and reader have to agree on the
 * layout.
 */
#include "Download/ModelStore.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <unistd.h>

#include "DownloadTestSupport.hpp"
#include "test_support/TemporaryFolder.hpp"
#include "Models/ModelRepository.hpp"
#include "Records/Json.hpp"

using namespace TavikOnDevice;
using namespace TavikServices;
namespace fs = std::filesystem;
using TavikOnDevice::testing::contentOf;
using TavikOnDevice::testing::kSha;

namespace {

// 40 characters is the length of a git blob id in hex, and 64 that of a SHA-256 hash, the two
// kinds of name a blob can have.
const std::string kShared = std::string(40, 'a');
const std::string kNested = std::string(64, 'b');

// The root itself is not created, so the code under test has to make the folders it writes into.
class ModelStoreTree : public ::testing::Test {
protected:
    tavik::test_support::TemporaryFolder folder{"tavik-store"};
    fs::path root = folder / "root";
};

} // namespace

TEST(ModelStorePaths, NamesEveryItemUnderTheRoot) {
    ModelStore store("/models");
    LocalModel model("tiny", "owner/repo", {"config.json"}, "main");
    // The lock lies beside the transfer folder and not in it, so deleting that folder leaves the
    // lock in place.
    EXPECT_EQ(store.modelLockFile(model), "/models/transfers/tiny.lock.lock");
    EXPECT_EQ(store.manifestFile(model), "/models/transfers/tiny/manifest.json");
    EXPECT_EQ(store.downloadFile(model, "ab12"), "/models/transfers/tiny/ab12.download");
    EXPECT_EQ(store.resumeFile(model, "ab12"), "/models/transfers/tiny/ab12.resume");
    // The slash in the repository name becomes "--", which keeps the repository in one folder:
    // owner/repo gives models--owner--repo.
    EXPECT_EQ(store.blob(model, "ab12"), "/models/hub/models--owner--repo/blobs/ab12");
    EXPECT_EQ(store.blobLockFile(model, "ab12"), "/models/hub/.locks/models--owner--repo/blobs/ab12.lock");
    EXPECT_EQ(store.snapshotEntry(model, kSha, "a/b.json"), "/models/hub/models--owner--repo/snapshots/" + kSha + "/a/b.json");
    EXPECT_EQ(store.mainRef(model), "/models/hub/models--owner--repo/refs/main");
    EXPECT_EQ(store.marker(model), "/models/installed/tiny");
    EXPECT_EQ(store.queueFile(), "/models/queue.json");
}

TEST(ModelStorePaths, SnapshotLinksClimbToTheRepositoryFolder) {
    // The target is relative to the folder that holds the link. Two steps up lead from
    // snapshots/<commit> to the repository folder, and each folder in the path adds one: a/b.json
    // needs three, a/b/c.json four.
    EXPECT_EQ(snapshotLinkTarget("config.json", "h"), "../../blobs/h");
    EXPECT_EQ(snapshotLinkTarget("a/b.json", "h"), "../../../blobs/h");
    EXPECT_EQ(snapshotLinkTarget("a/b/c.json", "h"), "../../../../blobs/h");
}

TEST(ManifestCoding, WritesKeysInRecordOrderAndReadsAnyOrder) {
    // The quotes in the first path have to be escaped in the text and restored on reading.
    ModelInstallation::Manifest manifest{"owner/repo", kSha, {{"a \"q\".json", 12, kShared, false}, {"w.safetensors", 3, kNested, true}}};
    std::string text = encodeManifest(manifest);
    EXPECT_EQ(text, R"({"repository":"owner/repo","sha":")" + kSha + R"(","files":[{"path":"a \"q\".json","size":12,"hash":")" +
                        kShared + R"(","sha256":false},{"path":"w.safetensors","size":3,"hash":")" + kNested +
                        R"(","sha256":true}]})");
    EXPECT_EQ(decodeManifest(text), manifest);
    // Reading has to accept white space around the record, keys in another order and a key it does
    // not know.
    std::string reordered = R"( {"files":[{"sha256":true,"hash":"h","size":1,"path":"p"}],"sha":"s","repository":"r","extra":1} )";
    EXPECT_EQ(decodeManifest(reordered), (ModelInstallation::Manifest{"r", "s", {{"p", 1, "h", true}}}));
    // The rows lack the repository, lack sha256 in a file, give the size as a string, and hold a
    // list where an object belongs. Each has to throw; a default value in its place would go
    // unnoticed.
    for (const char* bad : {R"({"sha":"s","files":[]})", R"({"repository":"r","sha":"s","files":[{"path":"p","size":1,"hash":"h"}]})",
                            R"({"repository":"r","sha":"s","files":[{"path":"p","size":"1","hash":"h","sha256":true}]})", "[]"})
        EXPECT_THROW(decodeManifest(bad), JsonError) << bad;
}

TEST_F(ModelStoreTree, AThreeFileModelIsRecordedInTheCacheLayoutAndResolves) {
    ModelStore store(root);
    LocalModel model("tiny", "owner/repo", {"config.json", "copy.json", "sub/weights.safetensors"}, "main");
    // Two paths share one blob; one path is nested.
    for (const auto& [hash, content] : {std::pair{kShared, std::string("{}")}, std::pair{kNested, std::string("w")}}) {
        // The test makes the blob folder itself, while the folders for the links, the ref and the
        // marker are left to the store.
        fs::create_directories(store.blob(model, hash).parent_path());
        std::ofstream(store.blob(model, hash)) << content;
    }
    store.linkSnapshotEntry(model, kSha, "config.json", kShared);
    store.linkSnapshotEntry(model, kSha, "copy.json", kShared);
    store.linkSnapshotEntry(model, kSha, "sub/weights.safetensors", kNested);
    store.linkSnapshotEntry(model, kSha, "copy.json", kShared); // a repeated store replaces the entry
    store.writeMainRef(model, kSha);
    store.writeMarker(model, kSha);

    fs::path snapshot = store.repositoryFolder(model) / "snapshots" / kSha;
    // Compares the stored text of the link. A relative target keeps working when the whole root is
    // moved, an absolute one would not.
    EXPECT_EQ(fs::read_symlink(snapshot / "config.json"), "../../blobs/" + kShared);
    EXPECT_EQ(fs::read_symlink(snapshot / "copy.json"), "../../blobs/" + kShared);
    // Looks at the entry without following links, so "sub" has to be a real folder and not a link
    // to one.
    EXPECT_TRUE(fs::is_directory(fs::symlink_status(snapshot / "sub")));
    EXPECT_EQ(fs::read_symlink(snapshot / "sub/weights.safetensors"), "../../../blobs/" + kNested);
    // Reads through the nested link, which works only if its number of upward steps is right.
    EXPECT_EQ(contentOf(snapshot / "sub/weights.safetensors"), "w");
    EXPECT_EQ(contentOf(store.mainRef(model)), kSha);
    EXPECT_EQ(contentOf(store.marker(model)), kSha); // 40 characters, no line end
    EXPECT_EQ(store.readMarker(model), kSha);
    EXPECT_EQ((fs::status(store.marker(model)).permissions() & fs::perms::all),
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
    std::size_t entries = 0;
    for (auto it = fs::recursive_directory_iterator(snapshot); it != fs::recursive_directory_iterator(); ++it) ++entries;
    EXPECT_EQ(entries, 4u); // three links and the folder "sub", no temporary left behind

    // The cache resolution reads the tree as written, through the marker of a managed cache.
    ModelRepository repository(store.hub(), {}, true);
    // The model asks for "main", so the repository has to find the commit from what was written
    // and return that snapshot's folder.
    EXPECT_EQ(repository.resolve(model), snapshot);
}

TEST_F(ModelStoreTree, AtomicWritesReplaceWholeFilesAndLeaveNoTemporary) {
    // The folder "installed" does not exist yet; the first write has to create it.
    fs::path file = root / "installed" / "m";
    writeAtomically(file, "first");
    writeAtomically(file, "second");
    EXPECT_EQ(contentOf(file), "second");
    // One entry means that the second write replaced the file and that no temporary name is left
    // beside it.
    EXPECT_EQ(std::distance(fs::directory_iterator(root / "installed"), fs::directory_iterator()), 1);
    // A missing marker is an ordinary state, reported as an empty value and not as an error.
    EXPECT_EQ(ModelStore(root).readMarker(LocalModel("absent", "o/r", {}, "main")), std::nullopt);
    // A folder in the way: the write fails and nothing is left beside it.
    fs::create_directories(root / "blocked" / "name");
    // A file cannot be renamed over a folder, so the write fails at its last step, when the
    // temporary already exists and has to be cleaned up.
    EXPECT_THROW(writeAtomically(root / "blocked" / "name", "x"), std::system_error);
    EXPECT_EQ(std::distance(fs::directory_iterator(root / "blocked"), fs::directory_iterator()), 1);
}
