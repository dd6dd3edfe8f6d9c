/*
 * Installs a model in stages that a later call can pick up again. Under the model lock it pins the
 * file list with a stored manifest, checks the space, downloads what is missing into the transfer
 * folder, moves the verified files to the blobs and links the snapshot to them. The marker comes
 * last, after the model resolves and its blobs and folders are synced, so its presence means the
 * earlier stages succeeded. Content is keyed by hash throughout, so two paths with equal content
 * share one download and one blob.
 */
#include "Download/ModelInstallation.hpp"

#include <sys/statvfs.h>

#include <fstream>
#include <set>
#include <sstream>

#include "Download/FileLock.hpp"
#include "Download/FileVerification.hpp"
#include "Download/ModelFileDownload.hpp"
#include "Download/ModelStore.hpp"
#include "Models/ModelRepository.hpp"

namespace TavikOnDevice::ModelInstallation {

using TavikServices::LocalModel;
namespace fs = std::filesystem;

namespace {

std::string readWhole(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::system_error(errno, std::generic_category(), "open " + path.string());
    std::ostringstream text;
    text << in.rdbuf();
    if (in.bad()) throw std::system_error(EIO, std::generic_category(), "read " + path.string());
    return text.str();
}

// The transfer's manifest: the one kept from an earlier call, else a fresh one, stored first.
TavikServices::Async<Manifest> obtainManifest(const LocalModel& model, const ModelStore& store, const Services& services) {
    fs::path file = store.manifestFile(model);
    // The kept manifest wins over asking again: it pins the commit that the files already in the
    // transfer folder were fetched for.
    if (fs::exists(file)) {
        Manifest kept = decodeManifest(readWhole(file));
        validate(kept, model);
        co_return kept;
    }
    Manifest fetched = co_await fetchManifest(model, services.base, *services.metadata, services.accessToken);
    writeAtomically(file, encodeManifest(fetched));
    validate(fetched, model);
    co_return fetched;
}

} // namespace

std::optional<std::int64_t> availableBytes(const fs::path& folder) {
    struct statvfs info {};
    if (::statvfs(folder.c_str(), &info) != 0) throw std::system_error(errno, std::generic_category(), "statvfs " + folder.string());
    if (info.f_frsize == 0) return std::nullopt;
    // Counted in fragments of f_frsize bytes: 1,000,000 free blocks of 4,096 bytes give
    // 4,096,000,000.
    return static_cast<std::int64_t>(info.f_bavail) * static_cast<std::int64_t>(info.f_frsize);
}

Services Services::standard(HostingAddress base) {
    return Services{std::move(base), makeMetadataTransport(), makeDownloadTransport(), availableBytes, std::nullopt};
}

std::string downloadURL(const HostingAddress& base, const std::string& repository, const std::string& sha,
                        const std::string& path) {
    return base.text() + percentEncoded(repository, true) + "/resolve/" + percentEncoded(sha, false) + "/" +
           percentEncoded(path, true);
}

TavikServices::Async<void> install(LocalModel model, fs::path root, Progress progress, Services services) {
    // Without a repository there is nothing to ask the service for.
    if (!model.available()) throw ModelTransferError::metadata();
    // Refers to the coroutine's own parameter. The copy inside onBytes stays valid because install
    // awaits the download before it goes on.
    auto report = [&progress](std::int64_t completed, std::int64_t total, bool verifying) {
        if (progress) progress(ModelTransferProgress{completed, total, verifying});
    };
    const ModelStore store(root);
    fs::create_directories(store.transfers());
    // The transfers folder must exist first, as the lock lives in it. The model's own folder is
    // created under the lock, so a removal, which takes the same lock, cannot delete it midway.
    FileLock modelLock(store.transfers() / (model.name() + ".lock"));
    fs::create_directories(store.transferFolder(model));

    const Manifest manifest = co_await obtainManifest(model, store, services);
    if (!parseRepositoryId(model.repository())) throw ModelTransferError::metadata();

    std::int64_t total = 0;
    // Counts repeated content once per path, as `completed` does below, so the two meet at the
    // end.
    for (const auto& file : manifest.files) total += file.size;

    // Downloaded files found verified in this call; only this call touches the transfer folder.
    std::set<std::string> verifiedDownloads;
    auto downloadVerifies = [&](const File& file) {
        // Only successes are remembered, so that content is not hashed again in later stages. A
        // failure is checked afresh, which the test after the download relies on.
        if (verifiedDownloads.contains(file.hash)) return true;
        bool good = verify(store.downloadFile(model, file.hash), file.size, file.hash, file.sha256);
        if (good) verifiedDownloads.insert(file.hash);
        return good;
    };
    // Not remembered, unlike downloads: blobs are looked at again under their own lock before
    // placing.
    auto blobVerifies = [&](const File& file) {
        return verify(store.blob(model, file.hash), file.size, file.hash, file.sha256);
    };

    // Free space for each distinct missing content, plus a margin.
    const std::optional<std::int64_t> capacity = services.freeSpace(root);
    std::int64_t needed = 0;
    std::set<std::string> counted;
    for (const auto& file : manifest.files) {
        // Two paths with the same 100-byte content need 100 bytes, not 200, because they share one
        // download.
        if (!counted.insert(file.hash).second) continue;
        // Takes the whole size even when a part file already holds some of it, so the estimate
        // errs on the high side.
        if (!blobVerifies(file) && !downloadVerifies(file)) needed += file.size;
    }
    // Nothing to download needs no room, even on a full volume.
    if (capacity && needed > 0 && *capacity < needed + kFreeSpaceMargin) throw ModelTransferError::storage();

    std::int64_t completed = 0;
    for (const auto& file : manifest.files) {
        TavikServices::checkCancellation();
        if (blobVerifies(file)) {
            completed += file.size;
            continue;
        }
        if (downloadVerifies(file)) {
            completed += file.size;
            report(completed, total, true);
            continue;
        }
        const fs::path destination = store.downloadFile(model, file.hash);
        const fs::path resume = store.resumeFile(model, file.hash);
        const std::string url = downloadURL(services.base, manifest.repository, manifest.sha, file.path);
        // Fixes this file's starting point: with 300 bytes done before it and 40 of its 100
        // received, the report says 340. The min keeps a report from running into the next file's
        // share.
        const std::int64_t before = completed;
        std::function<void(std::int64_t)> onBytes = [report, before, total, size = file.size](std::int64_t bytes) {
            report(before + std::min(size, bytes), total, false);
        };
        co_await downloadModelFile(file, destination, resume, url, onBytes, *services.downloads, services.accessToken);
        // Sent before the check, so that the caller can show verification while the file is
        // hashed.
        report(completed + file.size, total, true);
        if (!downloadVerifies(file)) {
            std::error_code ignored;
            // Left in place, the bad file would stay in the transfer folder; without it the next
            // call starts clean.
            fs::remove(destination, ignored);
            throw ModelTransferError::integrity(file.path);
        }
        completed += file.size;
        report(completed, total, true);
    }
    TavikServices::checkCancellation();

    for (const auto& file : manifest.files) {
        const fs::path blob = store.blob(model, file.hash);
        fs::create_directories(blob.parent_path());
        FileLock blobLock(store.blobLockPath(model, file.hash));
        const fs::path downloaded = store.downloadFile(model, file.hash);
        // Checked again now that the lock is held, since another installation may have placed the
        // blob. This also serves the second path of repeated content, whose download the first
        // path has moved away.
        if (blobVerifies(file)) {
            if (fs::exists(downloaded)) fs::remove(downloaded);
        } else {
            if (!downloadVerifies(file)) throw ModelTransferError::integrity(file.path);
            // symlink_status looks at the entry itself, so a dangling link counts as present and
            // is removed.
            if (fs::exists(fs::symlink_status(blob))) fs::remove(blob);
            fs::rename(downloaded, blob);
            // The download has moved, so the remembered success no longer holds for that path.
            verifiedDownloads.erase(file.hash);
        }
        // Linked after the blob is in place, so the new link has its target from the start.
        store.linkSnapshotEntry(model, manifest.sha, file.path, file.hash);
        if (model.revision == "main") store.writeMainRef(model, manifest.sha);
    }
    TavikServices::checkCancellation();

    TavikServices::ModelRepository hub(store.hub(), {}, false);
    // Throws when the snapshot does not resolve, which ends the call before a marker is written.
    hub.resolve(model, std::nullopt, manifest.sha);
    // On the disk before the marker: after a power loss the marker must never name a short file.
    std::set<fs::path> folders;
    for (const auto& file : manifest.files) {
        syncFile(store.blob(model, file.hash));
        // Syncing a file does not save its name; the folder that holds the name needs its own
        // sync. The set keeps shared folders from being synced repeatedly.
        folders.insert(store.blob(model, file.hash).parent_path());
        folders.insert(store.snapshotEntry(model, manifest.sha, file.path).parent_path());
    }
    if (model.revision == "main") folders.insert(store.mainRef(model).parent_path());
    for (const fs::path& folder : folders) syncFolder(folder);
    fs::create_directories(store.installedFolder());
    store.writeMarker(model, manifest.sha);
    report(total, total, false);
}

} // namespace TavikOnDevice::ModelInstallation
