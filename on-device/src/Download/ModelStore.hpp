#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "Download/RepositoryManifest.hpp"
#include "Models/LocalModel.hpp"
#include "Models/ModelRepository.hpp"

namespace TavikOnDevice {

// The files of downloadable models under one model root: transfers in progress, the cache in the
// hosting service's layout ("hub"), installed markers and the download queue. Paths only, plus the
// few writes whose form readers elsewhere rely on.
class ModelStore {
public:
    explicit ModelStore(std::filesystem::path root) : root_(std::move(root)), hub_(root_ / "hub") {}
    // The hub paths of a cache folder that is not under a model root (a public model cache).
    static ModelStore forCache(std::filesystem::path cache) {
        ModelStore store(cache.parent_path());
        store.hub_ = std::move(cache);
        return store;
    }
    const std::filesystem::path& root() const noexcept { return root_; }

    std::filesystem::path transfers() const { return root_ / "transfers"; }
    std::filesystem::path transferFolder(const TavikServices::LocalModel& model) const;
    // The model lock's file: the lock path "transfers/<name>.lock" with the lock's own ".lock".
    std::filesystem::path modelLockFile(const TavikServices::LocalModel& model) const;
    std::filesystem::path manifestFile(const TavikServices::LocalModel& model) const { return transferFolder(model) / "manifest.json"; }
    std::filesystem::path downloadFile(const TavikServices::LocalModel& model, std::string_view hash) const;
    std::filesystem::path resumeFile(const TavikServices::LocalModel& model, std::string_view hash) const;

    const std::filesystem::path& hub() const noexcept { return hub_; }
    std::filesystem::path repositoryFolder(const TavikServices::LocalModel& model) const;
    std::filesystem::path blob(const TavikServices::LocalModel& model, std::string_view hash) const;
    std::filesystem::path blobLockFile(const TavikServices::LocalModel& model, std::string_view hash) const;
    // What FileLock is given for the blob lock (it adds ".lock" itself).
    std::filesystem::path blobLockPath(const TavikServices::LocalModel& model, std::string_view hash) const;
    std::filesystem::path snapshotEntry(const TavikServices::LocalModel& model, std::string_view sha, std::string_view path) const;
    std::filesystem::path mainRef(const TavikServices::LocalModel& model) const { return repositoryFolder(model) / "refs" / "main"; }

    std::filesystem::path installedFolder() const { return root_ / "installed"; }
    std::filesystem::path marker(const TavikServices::LocalModel& model) const;
    std::filesystem::path queueFile() const { return root_ / "queue.json"; }

    // Records `path` of commit `sha` as a relative link to the blob `hash` (replacing an older entry),
    // creating the folders of a nested path.
    void linkSnapshotEntry(const TavikServices::LocalModel& model, std::string_view sha, std::string_view path,
                           std::string_view hash) const;
    // refs/main := sha, atomically.
    void writeMainRef(const TavikServices::LocalModel& model, std::string_view sha) const;
    // installed/<name> := the 40 characters of sha without a line end, atomically.
    void writeMarker(const TavikServices::LocalModel& model, std::string_view sha) const;
    // The marker's text, or nullopt when there is none or it is no regular file of at most
    // kLargestRefFile bytes (never waited on: a named pipe is no marker).
    std::optional<std::string> readMarker(const TavikServices::LocalModel& model) const;

private:
    std::filesystem::path root_;
    std::filesystem::path hub_;
};

using TavikServices::parseRepositoryId;

// The relative target of a snapshot entry for `path`: one "../" per folder up to the repository
// folder, then "blobs/<hash>" ("../../blobs/<hash>" for a file at the top of the snapshot).
std::string snapshotLinkTarget(std::string_view path, std::string_view hash);

// The manifest as stored: compact JSON with keys in record order. Reading accepts any key order
// and throws JsonError for a missing or mistyped key.
std::string encodeManifest(const ModelInstallation::Manifest& manifest);
ModelInstallation::Manifest decodeManifest(std::string_view text);

// Replaces `path` with `bytes` through a synced temporary file and a rename (mode 0644), then syncs
// the folder so that the rename survives a power loss; creates the parent folders. Throws
// std::system_error.
void writeAtomically(const std::filesystem::path& path, std::string_view bytes);

// Puts a file's data, or a folder's entries, on the disk. Throws std::system_error.
void syncFile(const std::filesystem::path& path);
void syncFolder(const std::filesystem::path& folder);

} // namespace TavikOnDevice
