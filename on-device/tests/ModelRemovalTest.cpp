/*
 * Tests the deletion of an installed model and of an unfinished transfer on trees built by hand,
 * without any download. The fixture's install() writes the layout through ModelStore, a test then
 * damages or rearranges it, and removeModel or discardTransfer has to delete the right parts or
 * refuse with "ownership". After a refusal the tests look for the files again, because a refusal
 * must come before the first deletion.
 */
#include "Download/ModelRemoval.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <unistd.h>

#include "Download/ModelStore.hpp"
#include "Download/ModelTransfer.hpp"
#include "DownloadTestSupport.hpp"
#include "test_support/TemporaryFolder.hpp"

using namespace TavikOnDevice;
using namespace TavikServices;
namespace fs = std::filesystem;
using TavikOnDevice::testing::kSha;

namespace {

// Has the length of a commit id but differs from kSha, so it can pass for a second snapshot.
const std::string kOther = std::string(40, 'c');

// Members are built in declaration order, so base and root follow folder. The space between base
// and root lets a test place things outside the root that still vanish with the temporary folder.
class ModelRemoval : public ::testing::Test {
protected:
    void SetUp() override { fs::create_directories(root); }

    // An installed model: blob, snapshot, ref, transfer folder and marker.
    void install() {
        // Opening a file for writing creates no folders, so the blob's folder has to exist first.
        fs::create_directories(store().blob(model, "h").parent_path());
        std::ofstream(store().blob(model, "h")) << "x";
        store().linkSnapshotEntry(model, kSha, "config.json", "h");
        store().writeMainRef(model, kSha);
        // Writing the manifest also creates the transfer folder. Its content "{}" would not decode
        // as a manifest, so removal evidently does not depend on reading it.
        writeAtomically(store().manifestFile(model), "{}");
        store().writeMarker(model, kSha);
    }
    ModelStore store() const { return ModelStore(root); }
    // Gives the text of a ModelTransferError, or "none" if nothing was thrown. An exception of
    // another type passes through and fails the test.
    std::string failure(const std::function<void()>& operation) {
        try {
            operation();
        } catch (const ModelTransferError& error) {
            return error.what();
        }
        return "none";
    }

    LocalModel model{"tiny", "owner/repo", {"config.json"}, "main"};
    tavik::test_support::TemporaryFolder folder{"tavik-remove"};
    fs::path base = folder.path();
    fs::path root = base / "root";
};

} // namespace

TEST_F(ModelRemoval, RemovesRepositoryTransferAndMarker) {
    install();
    removeModel(model, root);
    EXPECT_FALSE(fs::exists(store().repositoryFolder(model)));
    EXPECT_FALSE(fs::exists(store().transferFolder(model)));
    EXPECT_FALSE(fs::exists(store().marker(model)));
    EXPECT_TRUE(fs::exists(store().modelLockFile(model))); // the lock file stays

    // A repository folder already gone: the rest is still removed.
    install();
    // Stands for a removal that was interrupted halfway: calling it again has to finish the work
    // and not stop at the missing folder.
    fs::remove_all(store().repositoryFolder(model));
    removeModel(model, root);
    EXPECT_FALSE(fs::exists(store().marker(model)));
    EXPECT_FALSE(fs::exists(store().transferFolder(model)));
}

TEST_F(ModelRemoval, RefusesFoldersItDidNotInstallAndDeletesNothing) {
    // Gives the snapshot and the marker the same odd name, so the two agree and only the check of
    // the marker's encoding can refuse them.
    const auto nameTheSnapshot = [&](const std::string& name) {
        const fs::path snapshots = store().repositoryFolder(model) / "snapshots";
        fs::rename(snapshots / kSha, snapshots / name);
        writeAtomically(store().marker(model), name);
    };
    struct Case {
        const char* name;
        std::function<void()> arrange;
    };
    const Case cases[] = {
        {"no marker", [&] { fs::remove(store().marker(model)); }},
        {"marker with a line end", [&] { writeAtomically(store().marker(model), kSha + "\n"); }},
        {"marker that is not UTF-8", [&] { writeAtomically(store().marker(model), "\xff\xfe"); }},
        // Ill-formed UTF-8 naming the one snapshot there: an overlong slash, a surrogate.
        {"marker that is an overlong form", [&] { nameTheSnapshot("\xe0\x80\xaf"); }},
        {"marker that is a surrogate", [&] { nameTheSnapshot("\xed\xa0\x80"); }},
        {"marker that is a named pipe", [&] {
             // mkfifo fails if the path exists, so the marker goes first. Opening a pipe to read
             // waits for a writer, so the kind of file has to be checked before its content or
             // this row would hang.
             fs::remove(store().marker(model));
             ::mkfifo(store().marker(model).c_str(), 0644);
         }},
        {"another commit in snapshots", [&] { fs::create_directories(store().repositoryFolder(model) / "snapshots" / kOther); }},
        {"hidden file in snapshots", [&] { std::ofstream(store().repositoryFolder(model) / "snapshots" / ".DS_Store") << ""; }},
        {"repository folder is a link", [&] {
             // The content stays complete and inside the root; the link in place of the folder is
             // reason enough to refuse.
             fs::rename(store().repositoryFolder(model), root / "elsewhere");
             fs::create_directory_symlink(root / "elsewhere", store().repositoryFolder(model));
         }},
        {"hub resolves outside the root", [&] {
             // Everything is still reachable through the link, but deleting through it would
             // remove files outside the root.
             fs::rename(store().hub(), base / "outside-hub");
             fs::create_directory_symlink(base / "outside-hub", store().hub());
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(root);
        install();
        c.arrange();
        // One row takes the marker away itself, so the state before the call is the measure, not
        // mere presence.
        bool hadMarker = fs::exists(store().marker(model));
        EXPECT_EQ(failure([&] { removeModel(model, root); }), "ownership");
        // For the two rows with links this path leads through the link, so it also shows that the
        // files at the other end are still there.
        EXPECT_TRUE(fs::exists(store().repositoryFolder(model) / "refs" / "main"));
        EXPECT_TRUE(fs::exists(store().manifestFile(model)));
        EXPECT_EQ(fs::exists(store().marker(model)), hadMarker);
        // Clearing the root removes the link but not the folder it points to, which lies outside
        // the root.
        fs::remove_all(base / "outside-hub");
    }
}

TEST_F(ModelRemoval, DiscardDeletesOnlyTheTransferFolder) {
    install();
    discardTransfer(model, root);
    EXPECT_FALSE(fs::exists(store().transferFolder(model)));
    EXPECT_TRUE(fs::exists(store().blob(model, "h")));
    EXPECT_TRUE(fs::exists(store().marker(model)));
    EXPECT_NO_THROW(discardTransfer(model, root)); // nothing left to discard

    // The transfer folder is now a link to a folder with other content. Discarding has to refuse
    // it and leave the file behind the link alone.
    fs::create_directories(base / "foreign");
    std::ofstream(base / "foreign" / "keep") << "x";
    fs::create_directory_symlink(base / "foreign", store().transferFolder(model));
    EXPECT_EQ(failure([&] { discardTransfer(model, root); }), "ownership");
    EXPECT_TRUE(fs::exists(base / "foreign" / "keep"));
}
