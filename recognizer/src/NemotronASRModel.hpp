#pragma once

// The loaded streaming recogniser: encoder, optional language prompt, prediction and joint
// networks, with what decoding needs from the configuration. Loaded from a model folder
// ("config.json" beside "*.safetensors" weight files). Torch-free: the networks live behind
// `Network`, defined under src/Network.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "NemoAlignment.hpp"
#include "NemotronASRConfig.hpp"
#include "ModelHubClient.hpp"
#include "NemotronASRPrecision.hpp"
#include "environment/ProcessEnvironment.h"

namespace TavikNemotron {

class NemotronASRStreamSession;

// A model folder that cannot be used as it is (no vocabulary, a front end a stream cannot run).
class NemotronASRModelError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The bounds of a model folder's "config.json" and "vocab.txt": far past any real model's (a
// configuration with its vocabulary is tens of kilobytes).
inline constexpr std::size_t kLargestConfigurationFile = std::size_t{4} << 20;
inline constexpr std::size_t kLargestVocabularyFile = std::size_t{4} << 20;

// The file of the model folder a failure of fromDirectory lies in ("config.json", "vocab.txt", a
// weight file's name, or the weight files' names joined with ", " when the weights do not fit the
// network), or none for a failure that lies in no file (out of memory). The loader's errors carry
// it beside their own type.
std::optional<std::string> failedModelFile(const std::exception& error);
// Why that file could not be read at all, in the system's own words ("Permission denied"), or none
// when it was read and found wrong.
std::optional<std::string> whyModelFileUnreadable(const std::exception& error);

class NemotronASRModel : public STTGenerationModel, public std::enable_shared_from_this<NemotronASRModel> {
public:
    struct Network;

    // A model with zero 32-bit float parameters (computeType float32) built from the configuration.
    // With 8-bit encoder weights in `precision`, the encoder's projections quantise whenever they
    // are given weights (loaded or randomised). Throws NemotronASRModelError when the configuration
    // has no vocabulary.
    static std::shared_ptr<NemotronASRModel> make(const NemotronASRConfig& config, const NemotronASRPrecision& precision = {});

    // Loads a folder. Weights are converted one at a time from the mapped files, so no second copy
    // of the network is ever resident. Group-quantised projections and embeddings of a checkpoint
    // stay packed (projections as 8-bit rows). Nothing the configuration sizes is allocated before
    // the weight files' shapes have been compared with it. Errors pass through:
    // std::filesystem::filesystem_error or NemotronASRModelError for an unreadable folder or
    // "config.json" or a quantised weight in a mode this build cannot read (see
    // Network/GroupQuantization.hpp); NemotronASRModelError for a setting no weight shows that a
    // stream would run wrongly or could not run with (NemotronASRConfigChecks.hpp), and for a
    // vocabulary of another count than the classes; TavikServices::JsonError when the
    // configuration, a quantisation setting included, does not decode (a number past a 32-bit
    // float or an infinity where a setting is read included); SafeTensorsError for an unreadable
    // weight file; ParameterError when the weights do not fit the model: a size of the
    // configuration no weight could fit (a width outside 1 to 2^20, more blocks than the files
    // hold weights), or a weight, named, whose shape (its scales' too) differs, whose element type
    // its layer does not take (integers where floats are needed), that is missing or left over.
    // Every file is read with a bound on its size ("config.json" and "vocab.txt" 4 MiB, a weight
    // file's header 16 MiB and 65536 arrays): a larger one is refused, naming the file and the bound.
    static std::shared_ptr<NemotronASRModel> fromDirectory(const std::filesystem::path& folder,
                                                           const NemotronASRPrecision& precision = {});
    static std::shared_ptr<NemotronASRModel> fromDirectory(const std::filesystem::path& folder, ComputeType computeType) {
        return fromDirectory(folder, NemotronASRPrecision{computeType});
    }
    // Loads a repository of the model hub: `hub` resolves it into a local folder (fetching its
    // ".safetensors" files where they are missing, with the access token HF_TOKEN of `environment`
    // when it is set and not empty), which then loads like fromDirectory. Blocks while the client
    // works. Throws NemotronASRModelError "Invalid repository ID: <text>" for a text the client does
    // not take as a repository id, before it is asked anything; the client's errors when the fetch
    // fails; then the errors of fromDirectory.
    static std::shared_ptr<NemotronASRModel> fromPretrained(const std::string& repository, ModelHubClient& hub,
                                                            const NemotronASRPrecision& precision = {},
                                                            const std::map<std::string, std::string>& environment =
                                                                tavik::platform::processEnvironment());

    ~NemotronASRModel();
    NemotronASRModel(const NemotronASRModel&) = delete;
    NemotronASRModel& operator=(const NemotronASRModel&) = delete;

    const NemotronASRConfig& config() const { return config_; }
    const std::vector<std::string>& vocabulary() const { return vocabulary_; }
    const std::map<std::string, std::int64_t>& promptDictionary() const { return promptDictionary_; }
    std::int64_t numPrompts() const { return numPrompts_; }
    std::int64_t blankTokenID() const { return config_.decoder.vocabSize; }
    const std::string& defaultLanguage() const { return config_.defaultLanguage; }
    const std::vector<std::int64_t>& defaultAttContextSize() const { return config_.defaultAttContextSize; }
    std::optional<std::int64_t> maxSymbols() const { return config_.maxSymbols; }
    ComputeType computeType() const { return computeType_; }
    void setComputeType(ComputeType type);

    // promptDictionary[language], else promptDictionary[defaultLanguage], else 0; exact keys.
    std::int64_t promptIndex(const std::optional<std::string>& language) const;

    // The text of a token id: empty outside the vocabulary and for special pieces (language tags
    // "<xx-YY>", "<|…|>", "<unk>", "<pad>"); "▁" becomes a space.
    std::string tokenText(std::int64_t id) const;
    bool isSpecialToken(std::int64_t id) const;

    // Bytes the model's parameters keep resident (packed weights at their packed size).
    std::uint64_t parameterBytes() const;
    // Quantises the encoder's projections of a model that holds weights.
    void quantizeEncoder(Int8Engine engine);

    // chunkMs absent: the model's default chunk (the right attention context + 1 frames).
    // Throws NemotronASRModelError when the front end normalises whole utterances.
    std::unique_ptr<NemotronASRStreamSession> makeStreamSession(const std::optional<std::string>& language,
                                                                std::optional<std::int64_t> chunkMs = std::nullopt);

    using STTGenerationModel::generate;
    using STTGenerationModel::generateStream;
    STTGenerateParameters defaultGenerationParameters() const override;
    // Whole-buffer transcription of mono samples; audio longer than chunkDuration is cut into
    // overlapping windows. totalTime is the seconds it took.
    STTOutput generate(std::span<const float> audio, const STTGenerateParameters& parameters);
    // The same for an audio array (channels averaged to one).
    STTOutput generate(const at::Tensor& audio, const STTGenerateParameters& parameters) override;
    // The audio through a stream session's chunks in one final call (the model's default chunk): a
    // token event for every decoded chunk that adds text, then the result, whose totalTime is the
    // audio's duration.
    std::vector<STTGeneration> generateStream(const at::Tensor& audio, const STTGenerateParameters& parameters) override;
    // Runs the audio through a stream session in pieces of chunkMs.
    STTOutput transcribeStreaming(std::span<const float> audio, const STTGenerateParameters& parameters,
                                  std::int64_t chunkMs, const std::function<void(const std::string&)>& onDelta = {});
    // The same for an audio array (channels averaged to one).
    STTOutput transcribeStreaming(const at::Tensor& audio, const STTGenerateParameters& parameters, std::int64_t chunkMs,
                                  const std::function<void(const std::string&)>& onDelta = {});

    Network& network() { return *network_; }
    const Network& network() const { return *network_; }

private:
    explicit NemotronASRModel(const NemotronASRConfig& config);

    NemotronASRConfig config_;
    std::vector<std::string> vocabulary_;
    std::map<std::string, std::int64_t> promptDictionary_;
    std::int64_t numPrompts_ = 0;
    ComputeType computeType_ = ComputeType::float32;
    std::unique_ptr<Network> network_;
};

// Encoder frames of a chunk: max(1, round(chunkMs / frameMs)), frameMs = subsampling × hop × 1000 /
// sampleRate in integers.
std::int64_t chunkFramesFor(const NemotronASRPreprocessConfig& preprocess, std::int64_t subsamplingFactor,
                            std::int64_t chunkMs);

} // namespace TavikNemotron
