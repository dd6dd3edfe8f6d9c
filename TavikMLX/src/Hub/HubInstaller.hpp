#pragma once

#include "Download/ModelInstallation.hpp"
#include "Hub/ModelHub.hpp"

namespace TavikMLX {

// The hub's installer in a running system: model installation against the hosting service that
// `services` talk to, sharing its transports between jobs.
ModelInstaller hostedModelInstaller(ModelInstallation::Services services);

} // namespace TavikMLX
