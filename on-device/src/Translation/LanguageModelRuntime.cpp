#include "Translation/LanguageModelRuntime.hpp"

#include "Foundation/ServiceError.hpp"

namespace TavikOnDevice {

LanguageModelLoader unavailableLanguageModel() {
    return [](const std::filesystem::path&) -> std::shared_ptr<LanguageModelContainer> {
        throw TavikServices::ServiceError("model_missing", "No language-model runtime for the translation model is available on Linux");
    };
}

} // namespace TavikOnDevice
