#pragma once

#include <filesystem>

#include "Models/LocalModel.hpp"

namespace TavikOnDevice {

// Deletes an installed model under `root`: its repository folder in the cache, its transfer folder
// and, last, its installed marker, all under the model lock. Throws ModelTransferError::ownership
// and deletes nothing when there is no readable marker, when the repository folder is a symbolic
// link or resolves outside the root, or when its snapshots folder holds anything but the marker's
// commit. Lock and file-system failures are thrown as std::system_error / filesystem_error.
void removeModel(const TavikServices::LocalModel& model, const std::filesystem::path& root);

// Deletes the model's transfer folder (manifest, downloaded and resume files) under the model
// lock; a missing folder is fine. Throws ModelTransferError::ownership for a transfer folder that
// resolves outside the root.
void discardTransfer(const TavikServices::LocalModel& model, const std::filesystem::path& root);

} // namespace TavikOnDevice
