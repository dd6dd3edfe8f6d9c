#include "run/ModelRegistryHolder.hpp"

namespace TavikDesktop {

ModelRegistryHolder::ModelRegistryHolder(TavikSession::NativeModelsMaker maker) : maker_(std::move(maker)) {}

TavikSession::NativeModelsRef ModelRegistryHolder::obtain(const std::string& cachePath) {
    if (models_ && cachePath_ == cachePath) return models_;
    cachePath_ = cachePath;
    // The configured folder first, then the models the hub installed, then those installed with the program.
    models_ = maker_(TavikServices::ModelRepository::withInstalledModels(cachePath), {}, cacheLimit);
    return models_;
}

} // namespace TavikDesktop
