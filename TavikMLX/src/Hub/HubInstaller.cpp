/*
 * Binds the services into a callable that forwards to ModelInstallation::install; they are passed
 * on without being moved, so it can be called repeatedly.
 */
#include "Hub/HubInstaller.hpp"

namespace TavikMLX {

ModelInstaller hostedModelInstaller(ModelInstallation::Services services) {
    return [services = std::move(services)](TavikServices::LocalModel model, std::filesystem::path root,
                                            ModelProgressHandler progress) {
        return ModelInstallation::install(std::move(model), std::move(root), std::move(progress), services);
    };
}

} // namespace TavikMLX
