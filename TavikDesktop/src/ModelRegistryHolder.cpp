/*
 * Keeps the model registry of one cache folder and builds a new one when the folder changes.
 */
#include "ModelRegistryHolder.hpp"

namespace TavikDesktop {

ModelRegistryHolder::ModelRegistryHolder(TavikSession::NativeModelsMaker maker) : maker_(std::move(maker)) {}

TavikSession::NativeModelsRef ModelRegistryHolder::obtain(const std::string& cachePath) {
    // A null result is not treated as cached: the next call with the same folder runs the maker
    // again.
    if (models_ && cachePath_ == cachePath) return models_;
    cachePath_ = cachePath;
    // The configured folder first, then the models installed with the program.
    std::vector<std::filesystem::path> fallbacks;
    if (auto bundled = TavikServices::ModelRepository::bundledCache()) fallbacks.push_back(*bundled);
    TavikServices::ModelRepository repository(cachePath, std::move(fallbacks), false);
    models_ = maker_(repository, {}, cacheLimit);
    return models_;
}

} // namespace TavikDesktop
