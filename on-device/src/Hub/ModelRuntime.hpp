#pragma once

// Whether this system can run a catalogued model. The recogniser runs on libtorch; the translator
// needs a language-model runtime and the language identifier network weights that Linux does not
// have (the registry's default loaders for both fail with "model_missing"), so downloading either
// is of no use here.

#include "Models/LocalModel.hpp"

namespace TavikOnDevice {

inline bool runsOnThisSystem(const TavikServices::LocalModel& model) {
    const TavikServices::ModelCategory category = model.category();
    return category != TavikServices::ModelCategory::translation &&
           category != TavikServices::ModelCategory::languageDetection;
}

} // namespace TavikOnDevice
