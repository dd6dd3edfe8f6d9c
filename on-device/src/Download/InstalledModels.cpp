/*
 * Builds a picture of the models on disk by probing the caches for each catalog entry. Ownership,
 * location and size are found separately, so a model can be owned without resolving to a folder,
 * or be installed without being owned. Failed lookups and file errors met while measuring turn
 * into missing entries or smaller sizes.
 */
#include "Download/InstalledModels.hpp"

#include "Download/ModelStore.hpp"
#include "Models/ModelRepository.hpp"

namespace TavikOnDevice {

namespace fs = std::filesystem;
using TavikServices::LocalModel;
using TavikServices::ModelRepository;

namespace {

std::optional<fs::path> resolved(const ModelRepository& repository, const LocalModel& model) {
    try {
        // Whatever resolve throws means "not found here", so one damaged model does not end the
        // scan of the others.
        return repository.resolve(model);
    } catch (...) {
        return std::nullopt;
    }
}

} // namespace

std::int64_t directorySize(const fs::path& folder) {
    std::error_code error;
    fs::recursive_directory_iterator it(folder, error);
    if (error) return 0;
    std::set<fs::path> seen;
    std::int64_t total = 0;
    for (; it != fs::recursive_directory_iterator(); it.increment(error)) {
        if (error) break;
        std::error_code entryError;
        // Several links to one file resolve to the same target and count once. A dangling link
        // keeps its own path, fails the regular file test and adds nothing.
        fs::path target = fs::canonical(it->path(), entryError);
        if (entryError) target = it->path();
        if (!seen.insert(target).second) continue;
        if (!fs::is_regular_file(target, entryError)) continue;
        auto size = fs::file_size(target, entryError);
        if (!entryError) total += static_cast<std::int64_t>(size);
    }
    return total;
}

InstalledModels scanInstalledModels(const fs::path& root, const fs::path& externalCache,
                                    const std::vector<LocalModel>& catalog) {
    ModelStore store(root);
    ModelRepository hubCache(store.hub(), {}, true);
    std::optional<ModelRepository> external;
    std::vector<fs::path> fallback;
    if (auto bundled = ModelRepository::bundledCache()) fallback.push_back(*bundled);
    // An empty path would mean the working folder to the file system; here it means no cache.
    if (!externalCache.empty()) external.emplace(externalCache, fallback, false);
    else if (!fallback.empty()) external.emplace(fallback.front(), std::vector<fs::path>{}, false);

    InstalledModels result;
    for (const LocalModel& model : catalog) {
        std::error_code error;
        // symlink_status does not follow links, so a marker that is a dangling link still counts.
        if (fs::exists(fs::symlink_status(store.marker(model), error))) result.owned.insert(model.name());
        std::optional<fs::path> folder = resolved(hubCache, model);
        if (!folder && external) folder = resolved(*external, model);
        if (folder) result.installed[model.name()] = *folder;
        // An owned model is measured over its blobs folder, even when no snapshot of it resolves.
        if (result.owned.contains(model.name())) result.sizes[model.name()] = directorySize(store.repositoryFolder(model) / "blobs");
        else if (folder) result.sizes[model.name()] = directorySize(*folder);
    }
    return result;
}

} // namespace TavikOnDevice
