#pragma once

#include <filesystem>
#include <memory>

#include "Download/ModelInstallation.hpp"
#include "Hub/ModelHub.hpp"

namespace TavikOnDevice {

// The hub's installer in a running system: model installation against the hosting service that
// `services` talk to, sharing its transports between jobs.
ModelInstaller hostedModelInstaller(ModelInstallation::Services services);

// A hub as a running system has it: the queue restored from `root` and carried on at once,
// installations against the hosting service at `base`, the system's clocks, and `network` (the
// system's reachability when null).
std::shared_ptr<ModelHub> makeHostedModelHub(std::filesystem::path root, std::filesystem::path externalCache,
                                             HostingAddress base,
                                             std::shared_ptr<tavik::platform::MainExecutor> main,
                                             std::shared_ptr<tavik::platform::NetworkReachability> network = nullptr);

} // namespace TavikOnDevice
