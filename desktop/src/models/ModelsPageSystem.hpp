#pragma once

// The models page's services on this machine: the system recogniser's speech assets, the system
// translator's pairs (installed with the distribution's packages, so preparing one names the
// package), and the deletion of installed models, which the page does not offer yet.

#include <memory>

#include "models/ModelsPage.hpp"
#include "SystemSpeech/SpeechAssets.hpp"
#include "translation/SystemTranslator.h"

namespace TavikDesktop {

// Everything but the file browser (openFolder, revealFolder), which the widgets supply.
ModelsPageServices systemModelsPageServices(TavikServices::SpeechSystemRef speech,
                                            std::shared_ptr<tavik::platform::SystemTranslator> translator);

} // namespace TavikDesktop
