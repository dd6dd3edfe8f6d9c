/*
 * Fetches a model snapshot into a cache when the cache cannot already supply it. The manifest of
 * the wanted revision is reduced to distinct contents, which the workers take from one shared
 * Snapshot by an atomic index. Each content is downloaded beside its blob under a lock, verified
 * and renamed into place. Only when all workers have succeeded are the snapshot entries linked and
 * refs/main written, and the finished folder is then resolved like any cached one.
 */
#include "Download/ModelDownload.hpp"

#include <atomic>
#include <map>
#include <vector>

#include "Download/FileLock.hpp"
#include "Download/FileVerification.hpp"
#include "Download/ModelFileDownload.hpp"
#include "Download/ModelStore.hpp"
#include "Foundation/ServiceError.hpp"

namespace TavikOnDevice::ModelDownload {

using TavikServices::LocalModel;
using TavikServices::ServiceError;
namespace fs = std::filesystem;

namespace {

constexpr int kFilesAtATime = 2;

// One snapshot download, shared by its workers.
struct Snapshot {
    Snapshot(LocalModel m, ModelStore s, ModelInstallation::Manifest f, ModelInstallation::Services v)
        : model(std::move(m)), store(std::move(s)), manifest(std::move(f)), services(std::move(v)) {}

    LocalModel model;
    ModelStore store;
    ModelInstallation::Manifest manifest;
    ModelInstallation::Services services;
    std::vector<ModelInstallation::File> contents; // one entry per distinct hash
    std::atomic<std::size_t> next{0};
    std::atomic<bool> failed{false};
};

// Makes the blob of `file` hold its verified content.
TavikServices::Async<void> placeBlob(std::shared_ptr<Snapshot> snapshot, ModelInstallation::File file) {
    const ModelStore& store = snapshot->store;
    const fs::path blob = store.blob(snapshot->model, file.hash);
    fs::create_directories(blob.parent_path());
    // The lock is taken before the check, so whoever waited for another download of this blob
    // finds it verified and returns without fetching. It stays held across the co_await below, and
    // its owner is the task, not the thread.
    FileLock lock(store.blobLockPath(snapshot->model, file.hash));
    if (verify(blob, file.size, file.hash, file.sha256)) co_return;
    fs::path incomplete = blob;
    incomplete += ".incomplete";
    fs::path resume = blob;
    resume += ".resume";
    const std::string url = ModelInstallation::downloadURL(snapshot->services.base, snapshot->manifest.repository,
                                                           snapshot->manifest.sha, file.path);
    co_await downloadModelFile(file, incomplete, resume, url, nullptr, *snapshot->services.downloads, snapshot->services.accessToken);
    if (!verify(incomplete, file.size, file.hash, file.sha256)) {
        std::error_code ignored;
        // Bytes that failed the check are removed so that a later attempt does not continue from
        // them.
        fs::remove(incomplete, ignored);
        throw ModelTransferError::integrity(file.path);
    }
    // The final name appears only after verification, and a rename within one folder replaces the
    // old entry in one step, so readers do not see a half-written blob.
    fs::rename(incomplete, blob);
}

// Takes the next content until none is left or another worker failed.
TavikServices::Async<void> work(std::shared_ptr<Snapshot> snapshot) {
    for (;;) {
        TavikServices::checkCancellation();
        // The atomic increment gives every worker a different index. With three contents the
        // workers share 0, 1 and 2, then draw 3 and 4 and stop. A failure elsewhere is noticed
        // only here, so a transfer already under way is not interrupted by the flag.
        std::size_t index = snapshot->next++;
        if (index >= snapshot->contents.size() || snapshot->failed) co_return;
        try {
            co_await placeBlob(snapshot, snapshot->contents[index]);
        } catch (...) {
            snapshot->failed = true;
            throw;
        }
    }
}

// The first worker error that is not a cancellation, else the cancellation.
void rethrowFirstFailure(const std::vector<TavikServices::Task<void>>& workers) {
    std::exception_ptr cancelled;
    for (const auto& worker : workers) {
        try {
            worker.result();
        } catch (const TavikServices::TaskCancelled&) {
            // Kept back while the remaining workers are looked at, because one of them may hold
            // the error that explains the failure.
            cancelled = std::current_exception();
        }
    }
    if (cancelled) std::rethrow_exception(cancelled);
}

} // namespace

TavikServices::Async<fs::path> fetch(LocalModel model, TavikServices::ModelRepository repository,
                                     std::optional<std::string> revision, ModelInstallation::Services services) {
    if (revision && *revision != "main" && !isHexadecimal(*revision, 40))
        throw ServiceError("model_revision", "Use main or an immutable 40-character commit ID");
    try {
        // Model and repository are passed without moving them, since the download below still
        // needs them if this lookup throws.
        co_return repository.resolve(model, std::nullopt, revision);
    } catch (const std::exception&) {
        // Not in the cache (or not readable there): download it.
    }
    co_return co_await download(std::move(model), std::move(repository), std::move(revision), std::move(services));
}

TavikServices::Async<fs::path> download(LocalModel model, TavikServices::ModelRepository repository,
                                        std::optional<std::string> revision, ModelInstallation::Services services) {
    if (!parseRepositoryId(model.repository())) throw ServiceError("model_repository", "Invalid model repository");

    // The listing of the wanted revision, checked like an installation's manifest; the required
    // files are checked on the snapshot afterwards.
    const std::string wanted = revision.value_or(model.revision);
    LocalModel listing(model.name(), model.repository(), {}, wanted);
    ModelInstallation::Manifest manifest = co_await fetchManifest(listing, services.base, *services.metadata, services.accessToken);

    auto snapshot = std::make_shared<Snapshot>(model, ModelStore::forCache(repository.cache()), manifest, services);
    std::map<std::string, bool> seen;
    // Two paths with the same content give one download, which also keeps the workers from
    // competing for the same blob lock. The linking below goes through manifest.files again, so
    // both paths still get their entry.
    for (const auto& file : manifest.files)
        if (seen.emplace(file.hash, true).second) snapshot->contents.push_back(file);

    TavikServices::TaskGroup group;
    std::vector<TavikServices::Task<void>> workers;
    // Each worker has a serial executor of its own, so the two can run side by side. The work
    // coroutine takes the shared pointer by value and so keeps the snapshot alive itself.
    for (int i = 0; i < kFilesAtATime; ++i)
        workers.push_back(group.start(TavikServices::SerialExecutor::make(), [snapshot]() { return work(snapshot); }));
    {
        // Cancelling the caller is passed on to the group, and waitAll is still awaited so that
        // the results are read after the workers have ended.
        TavikServices::CancellationHandler onCancel([&group] { group.cancelAll(); });
        co_await group.waitAll();
    }
    // The caller's own cancellation is reported ahead of any worker error.
    TavikServices::checkCancellation();
    rethrowFirstFailure(workers);

    // Entries are linked after every blob is in place, and refs/main follows them, so a failed
    // transfer leaves no new entries and does not move the ref.
    for (const auto& file : manifest.files) snapshot->store.linkSnapshotEntry(model, manifest.sha, file.path, file.hash);
    if (wanted == "main") snapshot->store.writeMainRef(model, manifest.sha);
    const fs::path folder = snapshot->store.repositoryFolder(model) / "snapshots" / manifest.sha;
    co_return repository.resolve(model, folder);
}

} // namespace TavikOnDevice::ModelDownload
