#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "Async/Async.hpp"
#include "Download/ModelInstallation.hpp"
#include "Models/LocalModel.hpp"
#include "Models/ModelRepository.hpp"

namespace TavikOnDevice::ModelDownload {

// The folder holding `model`'s files: from `repository`'s caches when the model resolves there
// (nothing is fetched), otherwise downloaded into its cache folder in the hub layout and returned.
//
// The download takes the repository's files named *.json, *.safetensors, *.model, *.txt and
// *.jinja at `revision` (the model's own revision when none is given), two at a time, each
// verified by size and SHA-256 or git blob id before it becomes a blob; a "main" download also
// records refs/main. It keeps no manifest, writes no installed marker and reports no progress.
//
// Throws ServiceError "model_revision" for a revision that is neither "main" nor 40 hexadecimal
// digits (before looking at the cache) and "model_repository" for a repository id without a
// namespace and a name; the download's errors as installation names them (ModelTransferError
// http, integrity and metadata, the transport's ServiceError, JsonError, std::system_error);
// the resolution's errors when the snapshot lacks a required file; TaskCancelled.
TavikServices::Async<std::filesystem::path> fetch(TavikServices::LocalModel model, TavikServices::ModelRepository repository,
                                                  std::optional<std::string> revision,
                                                  ModelInstallation::Services services);

// The download half of fetch, for a caller that has looked in the cache itself: `model`'s snapshot
// at `revision` (its own when none) downloaded into `repository`'s cache folder, whatever that
// holds, with the services' access token. Throws as fetch does, apart from the revision's check.
TavikServices::Async<std::filesystem::path> download(TavikServices::LocalModel model, TavikServices::ModelRepository repository,
                                                     std::optional<std::string> revision,
                                                     ModelInstallation::Services services);

} // namespace TavikOnDevice::ModelDownload
