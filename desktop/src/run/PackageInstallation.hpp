#pragma once

// A distribution package installed through the system's package service while a start waits: the
// service asks the user to approve. Main thread only.

#include <memory>
#include <string>

#include "Async/Async.hpp"
#include "packages/PackageService.h"

namespace TavikDesktop {

// Installs `package` through `service` and answers the service's result: installed, refused, or
// unavailable (also without a service). Cancelling the calling task cancels the installation and
// throws TaskCancelled; so does a cancel at the service.
TavikServices::Async<tavik::platform::PackageService::Result>
installPackage(std::shared_ptr<tavik::platform::PackageService> service, std::string package);

} // namespace TavikDesktop
