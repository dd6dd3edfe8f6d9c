#pragma once

// The native model registry as a session sees it: which on-device models are loaded and warm, and
// the one inference scheduler they run on. A registry lives as long as the desktop keeps it; a
// session shares it. Every operation is serialised by the registry itself.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "Async/Async.hpp"
#include "Models/ModelRepository.hpp"

namespace TavikSession {

// Which models an operation concerns.
struct ModelSelection {
    bool asr = false;
    bool diarization = false;
    bool lid = false;
    bool translation = false;
    bool vad = false;

    friend bool operator==(const ModelSelection&, const ModelSelection&) = default;
};

enum class ModelPriority { realtime, translation, auxiliary, preview };

class NativeModels {
public:
    virtual ~NativeModels() = default;
    // Whether the speech detector's model file is in the model store.
    virtual bool hasCachedSpeechDetector() const = 0;
    // Loads the selected models not loaded yet; "diarization_unavailable" when diarization is asked.
    virtual TavikServices::Async<void> prepare(ModelSelection models, ModelPriority priority) = 0;
    // Releases every loaded model that is not selected (the diarization flag has no effect).
    virtual TavikServices::Async<void> retainModels(ModelSelection models) = 0;
    // Runs a first inference on each selected model that is loaded and not warm yet.
    virtual TavikServices::Async<void> warmup(ModelSelection models, ModelPriority priority) = 0;
    // Never fails.
    virtual TavikServices::Async<void> trimCache() = 0;
    // One line about the loaded models' memory, or "no on-device models loaded".
    virtual TavikServices::Async<std::string> memorySummary() = 0;
};

using NativeModelsRef = std::shared_ptr<NativeModels>;

// Builds a registry over a repository, explicit model folders by name and a cache limit in bytes.
using NativeModelsMaker = std::function<NativeModelsRef(const TavikServices::ModelRepository& repository,
                                                        std::map<std::string, std::filesystem::path> folders,
                                                        std::uint64_t cacheLimit)>;

// A registry without on-device inference: nothing is loaded, so asking for a model fails with
// "model_unavailable" (diarization: "diarization_unavailable"); retaining, warming and trimming
// have nothing to do.
NativeModelsRef makeUnloadedNativeModels(const TavikServices::ModelRepository& repository,
                                         std::map<std::string, std::filesystem::path> folders, std::uint64_t cacheLimit);

} // namespace TavikSession
