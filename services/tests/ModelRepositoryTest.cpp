/*
 * Checks how a model and a revision are turned into a snapshot folder on disk, and which error
 * comes out when they cannot be. The fixture tests lay out real files under a temporary root with
 * write() and snapshot(), build a repository over them, and compare either the resolved path or
 * the one-line text that failure() makes of the thrown error. What a repository finds depends on
 * the disk at the time of the call, so tests change files between two calls on one repository. The
 * last test touches no files and looks only at how environment variables choose the cache folder.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "Foundation/ServiceError.hpp"
#include "Models/ModelRepository.hpp"
#include "test_support/TemporaryFolder.hpp"

namespace TavikServices {
namespace {

namespace fs = std::filesystem;

// Both are 40 hex digits long. commitB mixes lower and upper case, so tests that pin it also show
// that upper-case digits are accepted in a commit ID.
const std::string commitA(40, 'a');
const std::string commitB = "0123456789abcdef0123456789ABCDEF01234567";

class ModelRepositoryTest : public ::testing::Test {
protected:
    // Creates missing parent folders and replaces the text of a file that is already there. Binary
    // mode keeps line breaks as given, which the ref and marker tests depend on. The temporary
    // stream closes at the end of the statement, so the text is on disk before the next step.
    static void write(const fs::path& file, const std::string& text) {
        fs::create_directories(file.parent_path());
        std::ofstream(file, std::ios::binary) << text;
    }
    // A snapshot of `commit` whose files are links into blobs, as the hub stores them.
    fs::path snapshot(const fs::path& cache, const std::string& commit, const std::string& weights = "weights") {
        // The folder name has to match the "owner/model" that model() passes, with the slash
        // written as two dashes.
        const fs::path repository = cache / "models--owner--model";
        write(repository / "blobs/config", "{}");
        write(repository / "blobs/weights", weights);
        const fs::path folder = repository / "snapshots" / commit;
        fs::create_directories(folder);
        // A relative link target counts from the folder that holds the link: two levels up from
        // snapshots/<commit> is the repository folder, where blobs lies. create_symlink throws
        // when the link exists, so one commit can be laid out only once per cache unless the cache
        // is removed first.
        fs::create_symlink("../../blobs/config", folder / "config.json");
        fs::create_symlink("../../blobs/weights", folder / "model.safetensors");
        return folder;
    }
    static LocalModel model(std::string revision) {
        return LocalModel("test-model", "owner/model", {"config.json", "model.safetensors"}, std::move(revision));
    }
    // Gives the outcome as one string, "code: message" or "resolved", so a call that wrongly
    // succeeds shows up as a plain mismatch. Only ServiceError is caught; another exception type
    // fails the test. The revision comes before the directory here, the other way round from
    // resolve().
    static std::string failure(const ModelRepository& repository, const LocalModel& m,
                               std::optional<std::string> revision = std::nullopt,
                               std::optional<fs::path> directory = std::nullopt) {
        try {
            repository.resolve(m, directory, revision);
        } catch (const ServiceError& error) {
            return error.code() + ": " + error.message();
        }
        return "resolved";
    }

    // Must stay declared before root_: members are initialised in declaration order, and root_
    // reads this folder's path.
    tavik::test_support::TemporaryFolder folder_{"tavik-models"};
    fs::path root_ = folder_.path();
};

TEST_F(ModelRepositoryTest, ResolvesRefsAndPinnedCommits) {
    const fs::path cache = root_ / "hub";
    const fs::path folder = snapshot(cache, commitA);
    const ModelRepository repository(cache, {}, false);
    // No refs folder exists yet, so a full commit ID must lead straight to its snapshot, while the
    // name "main" still fails.
    EXPECT_EQ(repository.resolve(model(commitA)), folder);
    EXPECT_EQ(failure(repository, model("main")),
              "model_missing: No cached revision main for owner/model; supply a local model directory");
    // The ref ends in a line break and still resolves: a ref's text is trimmed, unlike the
    // installed marker tested below.
    write(cache / "models--owner--model/refs/main", commitA + "\n");
    EXPECT_EQ(repository.resolve(model("main")), folder);
    // The revision passed with the call overrides the model's own: "main" alone would resolve by
    // now.
    EXPECT_EQ(failure(repository, model("main"), "../../etc"),
              "model_revision: Expected a revision name or commit ID without path components");
    // The structured arguments are not part of the text failure() returns, so this error is caught
    // here. FAIL() ends the test if resolve() returns normally.
    try {
        repository.resolve(model("v2"));
        FAIL();
    } catch (const ServiceError& error) {
        EXPECT_EQ(error.arguments(), (ServiceError::Arguments{{"model", "owner/model"}, {"revision", "v2"}}));
    }
}

// A file there that is not a regular file says what it is, rather than that it is missing.
TEST_F(ModelRepositoryTest, FileCheckFollowsLinksAndRefusesEmptyOrMissingFiles) {
    const fs::path cache = root_ / "hub";
    const ModelRepository repository(cache, {}, false);
    struct Case {
        const char* name;
        void (*spoil)(const fs::path& snapshot);
        std::string expected; // after "model.safetensors for test-model in <snapshot>", or before it
    };
    // Doubles as the flag for the wording: a case whose expected text equals it has the text put
    // before the file's description, the other cases after it.
    const std::string missing = "Missing or empty ";
    // Each function gets the snapshot folder and reaches the blob through "../../blobs/weights".
    // Three cases spoil the blob behind the link; "folder" replaces the link itself. config.json
    // is left intact, so the error has to name model.safetensors.
    const Case cases[] = {
        {"empty target", [](const fs::path& s) { std::ofstream(s / "../../blobs/weights", std::ios::trunc); }, missing},
        {"dangling link", [](const fs::path& s) { fs::remove(s / "../../blobs/weights"); }, missing},
        {"folder", [](const fs::path& s) {
             // The link already holds this name, so it has to go before a folder can take it.
             fs::remove(s / "model.safetensors");
             fs::create_directory(s / "model.safetensors");
         }, " cannot be used: the file is a folder, not a regular file"},
        {"named pipe behind the link", [](const fs::path& s) {
             // mkfifo does not replace an existing file, so the regular blob is removed first.
             fs::remove(s / "../../blobs/weights");
             ::mkfifo((s / "../../blobs/weights").c_str(), 0644);
         }, " cannot be used: the file is a named pipe, not a regular file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Gives each case an unspoiled layout; without it snapshot() would throw on the links left
        // by the case before. On the first pass there is nothing to remove, which is no error.
        fs::remove_all(cache);
        const fs::path folder = snapshot(cache, commitA);
        c.spoil(folder);
        const std::string subject = "model.safetensors for test-model in " + folder.string();
        EXPECT_EQ(failure(repository, model(commitA)),
                  "model_incomplete: " + (c.expected == missing ? missing + subject : subject + c.expected));
    }
}

// In a managed store the marker lies beside the hub folder, at installed/<model name>, and holds
// the installed commit.
TEST_F(ModelRepositoryTest, ManagedStoreNeedsItsUntrimmedMarker) {
    const fs::path cache = root_ / "Models/hub";
    const fs::path folder = snapshot(cache, commitB);
    write(cache / "models--owner--model/refs/main", commitB);
    const ModelRepository repository(cache, {}, true);
    // The ref and the snapshot are both complete here; the missing marker alone makes the model
    // unusable.
    EXPECT_EQ(failure(repository, model("main")), "model_missing: Model installation has not completed");
    write(root_ / "Models/installed/test-model", commitB);
    EXPECT_EQ(repository.resolve(model("main")), folder);
    EXPECT_EQ(repository.resolve(model(commitB)), folder);
    // The marker names commitB, so asking for commitA counts as an installation that has not
    // completed.
    EXPECT_EQ(failure(repository, model("main"), commitA), "model_missing: Model installation has not completed");
    // A line break makes the marker name no commit.
    write(root_ / "Models/installed/test-model", commitB + "\n");
    // refs/main still names commitB, yet "main" is not found, so the ref alone does not count in a
    // managed store. The first 34 characters are exactly the fixed start of the message, up to the
    // revision name. The pinned commit below fails with a different message for the same marker.
    EXPECT_EQ(failure(repository, model("main")).substr(0, 34), "model_missing: No cached revision ");
    EXPECT_EQ(failure(repository, model(commitB)), "model_missing: Model installation has not completed");
}

// A ref or an installed marker that is no regular file (a named pipe) is refused, never waited on:
// the ref naming itself and why, the marker as an installation that has not completed.
TEST_F(ModelRepositoryTest, RefsAndMarkersThatAreNoRegularFilesAreRefused) {
    const fs::path cache = root_ / "Models/hub";
    snapshot(cache, commitB);
    const fs::path ref = cache / "models--owner--model/refs/main";
    fs::create_directories(ref.parent_path());
    // Opening a pipe for reading normally blocks until a writer comes, and none does here, so a
    // repository that simply opened the ref would hang the test. The assertion stops the test if
    // no pipe could be made.
    ASSERT_EQ(::mkfifo(ref.c_str(), 0644), 0);
    EXPECT_EQ(failure(ModelRepository(cache, {}, false), model("main")),
              "model_missing: The ref " + ref.string() + " cannot be read: the file is a named pipe, not a regular file");
    // The pipe must go before write() is called: opening it for writing would block for lack of a
    // reader.
    fs::remove(ref);
    write(ref, commitB);
    const fs::path marker = root_ / "Models/installed/test-model";
    fs::create_directories(marker.parent_path());
    ASSERT_EQ(::mkfifo(marker.c_str(), 0644), 0);
    EXPECT_EQ(failure(ModelRepository(cache, {}, true), model("main")), "model_missing: Model installation has not completed");
}

TEST_F(ModelRepositoryTest, FallbacksAndExplicitFolders) {
    const fs::path primary = root_ / "primary";
    const fs::path bundled = root_ / "bundled";
    fs::create_directories(primary);
    const fs::path folder = snapshot(bundled, commitA);
    // The primary cache exists but is empty; the model lies only in the fallback.
    const ModelRepository repository(primary, {bundled}, false);
    EXPECT_EQ(repository.resolve(model(commitA)), folder);
    // The primary's error is reported when no cache has the model.
    EXPECT_EQ(failure(repository, model("main")).substr(0, 34), "model_missing: No cached revision ");
    // A malformed revision is reported as such, even though the model's own commit is present in
    // the fallback.
    EXPECT_EQ(failure(repository, model(commitA), "a/b"),
              "model_revision: Expected a revision name or commit ID without path components");
    // An explicit folder is used alone and returned without dot components.
    const fs::path explicitFolder = root_ / "local";
    write(explicitFolder / "config.json", "{}");
    write(explicitFolder / "model.safetensors", "w");
    // No folder x exists, so the file system could not walk through "x/..": the path has to be
    // tidied as text.
    EXPECT_EQ(repository.resolve(model(commitA), root_ / "x/../local"), explicitFolder);
    fs::remove(explicitFolder / "config.json");
    // The fallback still holds a complete snapshot of commitA, but an explicit folder that lacks a
    // file fails without looking there.
    EXPECT_EQ(failure(repository, model(commitA), std::nullopt, explicitFolder),
              "model_incomplete: Missing or empty config.json for test-model in " + explicitFolder.string());
}

// The models the hub installed under its root are found after the primary cache, with the managed
// store's rule: only what carries an installed marker.
TEST_F(ModelRepositoryTest, TheHubsInstalledModelsFollowThePrimaryCache) {
    const fs::path managedRoot = root_ / "data/Tavik/Models";
    const fs::path installed = snapshot(managedRoot / "hub", commitB);
    write(managedRoot / "hub/models--owner--model/refs/main", commitB);
    const ModelRepository::Environment environment{{"XDG_DATA_HOME", (root_ / "data").string()},
                                                   {"HF_HUB_CACHE", (root_ / "public").string()}};
    EXPECT_EQ(ModelRepository::managedRoot(environment), managedRoot);
    // Two ways to build the same search order: one takes both places from the environment, the
    // other is given them directly.
    const ModelRepository repositories[] = {ModelRepository(environment),
                                            ModelRepository::withInstalledModels(root_ / "configured", managedRoot)};
    for (const ModelRepository& repository : repositories) {
        SCOPED_TRACE(repository.cache().string());
        // Without the marker the installed snapshot does not count, and the error reported is the
        // primary cache's, not the one about an unfinished installation.
        EXPECT_EQ(failure(repository, model("main")).substr(0, 34), "model_missing: No cached revision ");
        write(managedRoot / "installed/test-model", commitB);
        EXPECT_EQ(repository.resolve(model("main")), installed);
        // The primary cache comes first.
        const fs::path primary = snapshot(repository.cache(), commitA);
        // Now "main" can be found in both places, as commitA in the primary cache and commitB in
        // the installed one, so the returned folder tells which was asked first.
        write(repository.cache() / "models--owner--model/refs/main", commitA);
        EXPECT_EQ(repository.resolve(model("main")), primary);
        // Puts the second repository back at the start, with no marker. Its primary cache is a
        // different folder, so the snapshot made in this pass does not get in its way.
        fs::remove(managedRoot / "installed/test-model");
    }
}

TEST(ModelRepositoryEnvironment, CacheFolderPrecedence) {
    struct Case {
        ModelRepository::Environment environment;
        const char* cache;
    };
    // The first two rows set two variables each, so they fix which one wins. HF_HUB_CACHE is used
    // as it stands, HF_HOME gets "hub" appended, and the other two lead to huggingface/hub below
    // the cache folder.
    const Case cases[] = {
        {{{"HF_HUB_CACHE", "/hub"}, {"HF_HOME", "/home-hf"}}, "/hub"},
        {{{"HF_HOME", "/home-hf"}, {"XDG_CACHE_HOME", "/xdg"}}, "/home-hf/hub"},
        {{{"XDG_CACHE_HOME", "/xdg"}}, "/xdg/huggingface/hub"},
        {{{"HOME", "/home/u"}}, "/home/u/.cache/huggingface/hub"},
    };
    for (const auto& c : cases) {
        const ModelRepository repository(c.environment);
        EXPECT_EQ(repository.cache(), fs::path(c.cache));
        // A cache chosen from the environment is not a managed store, so its own snapshots need no
        // marker.
        EXPECT_FALSE(repository.managed());
    }
}

} // namespace
} // namespace TavikServices
