#pragma once

// The on-device language-model runtime as the translator needs it: a loaded model container with
// its tokenizer (chat template, decoding, end-of-sequence tokens) and token iteration with sampling.
// No runtime for the translation model exists on Linux: the registry has no loader and reports the
// model as missing; tests use a deterministic fake.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Foundation/ServiceError.hpp"

namespace TavikOnDevice {

struct GenerationSettings {
    std::int64_t maxTokens = 256;
    float temperature = 0;
    float topP = 1;
    std::int64_t topK = 0;
    float minP = 0;
    std::optional<float> repetitionPenalty;
    std::int64_t repetitionContextSize = 20;
    std::optional<std::int64_t> prefillStepSize; // none: even chunks up to the runtime's default
    std::optional<std::uint64_t> seed;
};

// Produces tokens one at a time; none once `maxTokens` tokens were produced.
class TokenIteration {
public:
    virtual ~TokenIteration() = default;
    virtual std::optional<std::int64_t> next() = 0;
};

using ChatMessage = std::map<std::string, std::string>;

class LanguageModelContainer {
public:
    virtual ~LanguageModelContainer() = default;
    // Prompt tokens of the messages through the model's chat template; throws without a template.
    virtual std::vector<std::int64_t> applyChatTemplate(const std::vector<ChatMessage>& messages) = 0;
    virtual std::string decode(const std::vector<std::int64_t>& tokens) = 0;
    // Processes the prompt and returns the iteration over the tokens that follow it.
    virtual std::unique_ptr<TokenIteration> iterate(const std::vector<std::int64_t>& prompt, const GenerationSettings& settings) = 0;
    // End-of-sequence ids of the model configuration, the tokenizer's own, and extra texts.
    virtual std::vector<std::int64_t> configurationEosTokenIds() const = 0;
    virtual std::optional<std::int64_t> tokenizerEosTokenId() const = 0;
    virtual std::vector<std::string> extraEosTokens() const = 0;
    virtual std::optional<std::int64_t> tokenId(const std::string& text) const = 0;
    // Bytes held by the loaded weights.
    virtual std::uint64_t parameterBytes() const = 0;
};

using LanguageModelLoader = std::function<std::shared_ptr<LanguageModelContainer>(const std::filesystem::path&)>;

// What loading the translation model fails with where no runtime can run it: "model_missing", reason
// "model_unavailable".
TavikServices::ServiceError languageModelRuntimeMissing();

} // namespace TavikOnDevice
