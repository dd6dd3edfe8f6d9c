#pragma once

// Distribution packages installed through the system's package service, which asks the user to
// approve: a speech model's package, and a translation pair's. The start-up and the models page
// both install through these. Main thread only.

#include <functional>
#include <memory>
#include <string>

#include "Async/Async.hpp"
#include "packages/PackageService.h"
#include "SystemSpeech/SpeechAssets.hpp"
#include "translation/SystemTranslator.h"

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

// Asks the system to install a pair; ends once the pair is installed, or fails.
using InstallTranslationPair = std::function<TavikServices::Async<void>(std::string source, std::string target)>;
// The pair comes with a package, installed through `packages`: a refusal (the user did not approve,
// no such package, the service failed), or an installation that ended without the pair, is
// "translation_download_required". Without a package service (none given, or none answers) the
// error "translation_package_required" names the package.
InstallTranslationPair packageInstallation(std::shared_ptr<tavik::platform::SystemTranslator> translator,
                                           std::shared_ptr<tavik::platform::PackageService> packages = nullptr);

} // namespace TavikDesktop
