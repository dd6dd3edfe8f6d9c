#pragma once

// Distribution packages installed through the system's package service, which asks the user to
// approve: a speech model's package, and a translation pair's. The start-up and the models page
// both install through these. Each way an installation can end is an error of its own (not
// approved, not in the package lists, the package manager failed, the service stopped or did not
// answer, cancelled without a known end, installed but still not usable), with what the service
// said in its description for the log. Main thread only.

#include <functional>
#include <memory>
#include <string>

#include "Async/Async.hpp"
#include "packages/PackageService.h"
#include "SystemSpeech/SpeechAssets.hpp"
#include "translation/SystemTranslator.h"

namespace TavikDesktop {

// Told, on the package service's thread, when the service refuses to cancel an installation: it
// goes on, and ends as it ends.
using CancelRefused = std::function<void()>;

// Installs `package` through `service` and answers how it ended (unavailable also without a
// service). Cancelling the calling task asks the service to cancel and waits for the installation's
// end: TaskCancelled when it ended cancelled, else its result like any other (a refused cancel is
// told to `refused`).
TavikServices::Async<tavik::platform::PackageService::Result>
installPackage(std::shared_ptr<tavik::platform::PackageService> service, std::string package, CancelRefused refused = {});

// A supported speech locale's model comes with a package: installed through `service`, the user
// approving; an installation that did not end with the model installed fails with the error of its
// ending ("speech_download_required", "speech_package_not_found", "speech_install_failed",
// "speech_install_stopped", "speech_install_unknown", "speech_model_unusable"). Without a package,
// or without a package service, nothing is installed and the preparation that follows finds the
// model missing.
TavikServices::Async<void> installSpeechModel(std::string locale, TavikServices::SpeechSystemRef speech,
                                              std::shared_ptr<tavik::platform::PackageService> service,
                                              CancelRefused refused = {});

// Asks the system to install a pair; ends once the pair is installed, or fails.
using InstallTranslationPair =
    std::function<TavikServices::Async<void>(std::string source, std::string target, CancelRefused refused)>;
// The pair comes with a package, installed through `packages`; an installation that did not end
// with the pair usable fails with the error of its ending ("translation_download_required",
// "translation_package_not_found", "translation_install_failed", "translation_install_stopped",
// "translation_install_unknown", "translation_pair_unusable"). Without a package service (none
// given, or none answers) the error "translation_package_required" names the package.
InstallTranslationPair packageInstallation(std::shared_ptr<tavik::platform::SystemTranslator> translator,
                                           std::shared_ptr<tavik::platform::PackageService> packages = nullptr);

} // namespace TavikDesktop
