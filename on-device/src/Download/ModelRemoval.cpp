/*
 * Deletes a model's files under the same model lock that installation takes. The marker proves
 * ownership: removeModel finishes its checks on the repository before the first deletion, and
 * discardTransfer needs no marker, only a folder inside the root.
 */
#include "Download/ModelRemoval.hpp"

#include <string>

#include "Download/FileLock.hpp"
#include "Download/ModelStore.hpp"
#include "Download/ModelTransfer.hpp"
#include "wire/utf8.hpp"

namespace TavikOnDevice {

namespace fs = std::filesystem;

namespace {

// Whether `path`, with every link resolved, lies strictly inside `root` (also resolved).
bool resolvesInside(const fs::path& path, const fs::path& root) {
    std::string resolvedRoot = fs::weakly_canonical(root).string();
    std::string resolved = fs::weakly_canonical(path).string();
    // The added slash keeps "/a/model" from passing as inside "/a/m", and the length test rules
    // out the root itself.
    return resolved.size() > resolvedRoot.size() + 1 && resolved.starts_with(resolvedRoot + "/");
}

} // namespace

void removeModel(const TavikServices::LocalModel& model, const fs::path& root) {
    ModelStore store(root);
    FileLock lock(root / "transfers" / (model.name() + ".lock"));
    const auto owned = store.readMarker(model);
    if (!owned || !tavik_core::is_valid_utf8(*owned)) throw ModelTransferError::ownership();

    fs::path repository = store.repositoryFolder(model);
    if (!resolvesInside(repository, root)) throw ModelTransferError::ownership();
    std::error_code statusError;
    // A link to another folder inside the root passes the test above, so the entry itself is
    // examined too.
    if (fs::is_symlink(fs::symlink_status(repository, statusError))) throw ModelTransferError::ownership();
    if (fs::exists(repository)) {
        fs::path snapshots = repository / "snapshots";
        if (fs::exists(snapshots)) {
            // The whole folder is read before anything is deleted, so a foreign snapshot leaves
            // the repository untouched.
            for (const auto& entry : fs::directory_iterator(snapshots))
                if (entry.path().filename().string() != *owned) throw ModelTransferError::ownership();
        }
        fs::remove_all(repository);
    }
    if (fs::exists(store.transferFolder(model))) fs::remove_all(store.transferFolder(model));
    // Last, because a removal that was interrupted needs the marker to be allowed to run again.
    fs::remove(store.marker(model));
}

void discardTransfer(const TavikServices::LocalModel& model, const fs::path& root) {
    ModelStore store(root);
    FileLock lock(root / "transfers" / (model.name() + ".lock"));
    fs::path transfer = store.transferFolder(model);
    if (!resolvesInside(transfer, root)) throw ModelTransferError::ownership();
    if (fs::exists(fs::symlink_status(transfer))) fs::remove_all(transfer);
}

} // namespace TavikOnDevice
