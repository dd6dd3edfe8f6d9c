/*
 * Builds the error and returns it without throwing, so the caller decides where loading the model
 * fails.
 */
#include "Translation/LanguageModelRuntime.hpp"

namespace TavikOnDevice {

TavikServices::ServiceError languageModelRuntimeMissing() {
    return TavikServices::ServiceError(
        "model_missing", "The on-device translator (hy-mt2-1.8b-8bit) needs a language-model runtime that cannot be had on Linux",
        std::string("model_unavailable"));
}

} // namespace TavikOnDevice
