#pragma once

// The models page's services on this machine: the system recogniser's speech assets and the system
// translator's pairs (their distribution packages installed through the package service, the user
// approving; without one, preparing a pair names its package), and the deletion of installed
// models, which the page does not offer yet.

#include <memory>

#include "models/ModelsPage.hpp"
#include "packages/PackageService.h"
#include "SystemSpeech/SpeechAssets.hpp"
#include "translation/SystemTranslator.h"

namespace TavikDesktop {

// Everything but the file browser (openFolder, revealFolder), which the widgets supply.
ModelsPageServices systemModelsPageServices(TavikServices::SpeechSystemRef speech,
                                            std::shared_ptr<tavik::platform::SystemTranslator> translator,
                                            std::shared_ptr<tavik::platform::PackageService> packages);

} // namespace TavikDesktop
