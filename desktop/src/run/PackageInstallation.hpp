#pragma once

// A distribution package installed through the system's package service while a start waits: the
// service asks the user to approve. Main thread only.

#include <memory>
#include <string>

#include "Async/Async.hpp"
#include "packages/PackageService.h"
#include "SystemSpeech/SpeechAssets.hpp"

namespace TavikDesktop {

// Installs `package` through `service` and answers the service's result: installed, refused, or
// unavailable (also without a service). Cancelling the calling task cancels the installation and
// throws TaskCancelled; so does a cancel at the service.
TavikServices::Async<tavik::platform::PackageService::Result>
installPackage(std::shared_ptr<tavik::platform::PackageService> service, std::string package);

// A supported speech locale's model comes with a package: installed through `service`, the user
// approving; a refusal is "speech_download_required". Without a package, or without a package
// service, nothing is installed and the preparation that follows finds the model missing.
TavikServices::Async<void> installSpeechModel(std::string locale, TavikServices::SpeechSystemRef speech,
                                              std::shared_ptr<tavik::platform::PackageService> service);

} // namespace TavikDesktop
