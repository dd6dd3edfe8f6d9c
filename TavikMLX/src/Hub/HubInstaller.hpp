#pragma once

#include <filesystem>
#include <memory>

#include "Download/ModelInstallation.hpp"
#include "Hub/ModelHub.hpp"

namespace TavikMLX {

// The hub's installer in a running system: model installation against the hosting service that
// `services` talk to, sharing its transports between jobs.
ModelInstaller hostedModelInstaller(ModelInstallation::Services services);

// A hub as a running system has it: the queue restored from `root`, installations against the
// hosting service at `base`, NetworkManager's reachability and the system's clocks. Nothing starts
// until the first operation (startNextJob() carries on a restored queue).
std::shared_ptr<ModelHub> makeHostedModelHub(std::filesystem::path root, std::filesystem::path externalCache,
                                             HostingAddress base,
                                             std::shared_ptr<tavik::platform::MainExecutor> main);

} // namespace TavikMLX
