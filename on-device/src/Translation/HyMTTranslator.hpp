#pragma once

// Translation on the device with the Hy-MT2 model through the language-model runtime. Every GPU
// step is one scheduler operation (prompt processing, then one token at a time), so recognition
// can run between tokens: final requests at translation priority, previews at preview priority.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Contracts/SessionContracts.hpp"
#include "Registry/NativeModels.hpp"

namespace TavikOnDevice {

class HyMTTranslator final : public TavikServices::TranslationProvider, public std::enable_shared_from_this<HyMTTranslator> {
public:
    static constexpr std::int64_t maximumTokens = 256;
    static constexpr std::size_t finalBudget = 4096;
    static constexpr std::size_t previewBudget = 512;
    static constexpr std::size_t emitEvery = 4;

    explicit HyMTTranslator(std::shared_ptr<NativeModels> models) : models_(std::move(models)) {}

    std::optional<TavikServices::TranslationInput> reusableInput(const TavikServices::TranslationJob&) const override {
        return std::nullopt;
    }
    Async<std::string> translate(TavikServices::TranslationJob job) override;
    Async<std::string> translate(TavikServices::TranslationJob job, Emit emit) override;

    // The user message of a job with these background lines.
    static std::string prompt(const TavikServices::TranslationJob& job, const std::vector<std::string>& context);
    // The settings every translation generates with.
    static GenerationSettings generationSettings();

private:
    Async<std::string> run(TavikServices::TranslationJob job, Emit emit);
    std::shared_ptr<NativeModels> models_;
};

} // namespace TavikOnDevice
