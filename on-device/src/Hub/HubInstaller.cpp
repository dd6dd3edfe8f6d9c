/*
 * Builds a hub ready for use: the queue saved under the root is restored, and each job is
 * installed by a closure that holds the hosting services and passes them to the model installation
 * on every call.
 */
#include "Hub/HubInstaller.hpp"

namespace TavikOnDevice {

ModelInstaller hostedModelInstaller(ModelInstallation::Services services) {
    return [services = std::move(services)](TavikServices::LocalModel model, std::filesystem::path root,
                                            ModelProgressHandler progress) {
        return ModelInstallation::install(std::move(model), std::move(root), std::move(progress), services);
    };
}

std::shared_ptr<ModelHub> makeHostedModelHub(std::filesystem::path root, std::filesystem::path externalCache,
                                             HostingAddress base,
                                             std::shared_ptr<tavik::platform::MainExecutor> main,
                                             std::shared_ptr<tavik::platform::NetworkReachability> network) {
    ModelHub::Options options;
    // Must come before `root` is moved into the options below.
    RecoveredQueue restored = ModelHub::restoreQueue(root);
    options.failure = ModelHub::restoreFailure(restored);
    options.jobs = std::move(restored.jobs);
    options.root = std::move(root);
    options.externalCache = std::move(externalCache);
    options.main = std::move(main);
    options.install = hostedModelInstaller(ModelInstallation::Services::standard(std::move(base)));
    // Moved from only when set, so a null `network` reaches the hub as the system's monitor and
    // not as "always usable".
    options.network = network ? std::move(network) : tavik::platform::NetworkReachability::networkManager();
    return ModelHub::make(std::move(options));
}

} // namespace TavikOnDevice
