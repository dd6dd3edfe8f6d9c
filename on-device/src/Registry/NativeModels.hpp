#pragma once

// The registry of the process's on-device models: the one inference scheduler, the speech
// detector, and which of the recogniser, the language identifier and the translation model are
// loaded and warmed, with the auxiliary analyses that still use the identifier.
//
// ModelState is touched only inside operations the scheduler admits (one at a time); the members
// that say so must be called from such an operation. Memory figures come from the byte counts of
// the loaded tensors.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "Async/Async.hpp"
#include "Contracts/SessionContracts.hpp"
#include "Lid/LanguageIdentifier.hpp"
#include "Models/ModelRepository.hpp"
#include "NemotronASRModel.hpp"
#include "Scheduler/InferenceScheduler.hpp"
#include "Translation/LanguageModelRuntime.hpp"
#include "Vad/SpeechDetector.hpp"

namespace TavikOnDevice {

using AuxiliaryOwner = std::uint64_t;

struct ModelState {
    bool initializedInference = false;
    std::shared_ptr<TavikNemotron::NemotronASRModel> asr;
    std::shared_ptr<LanguageIdentifier> lid;
    std::shared_ptr<LanguageModelContainer> translator;
    std::set<std::string> warmed; // "asr", "lid", "mt"
    std::map<AuxiliaryOwner, std::set<TavikServices::AuxiliaryCapability>> auxiliaryUsers;
    std::set<TavikServices::AuxiliaryCapability> evictWhenUnused;
};

class NativeModels : public std::enable_shared_from_this<NativeModels> {
public:
    using Priority = InferenceScheduler::Priority;
    using RecognizerLoader = std::function<std::shared_ptr<TavikNemotron::NemotronASRModel>(const std::filesystem::path&)>;

    struct Loaders {
        RecognizerLoader recognizer;                     // default: the folder, NemotronASRPrecision::shipped()
        SpokenLanguageModelLoader languageModel;         // default: unavailable on Linux
        LanguageModelLoader translator;                  // default (none): no runtime on Linux
        tavik::platform::VoiceActivityLoader voiceActivity; // default: the network on libtorch
    };

    // `cacheLimit` must not be negative (std::invalid_argument).
    static std::shared_ptr<NativeModels> make(TavikServices::ModelRepository repository,
                                              std::map<std::string, std::filesystem::path> directories,
                                              std::int64_t cacheLimit, Loaders loaders = {},
                                              std::shared_ptr<InferenceScheduler> scheduler = nullptr,
                                              std::shared_ptr<SpeechDetector> detector = nullptr);

    const std::shared_ptr<InferenceScheduler>& scheduler() const noexcept { return scheduler_; }
    const std::shared_ptr<SpeechDetector>& speechDetector() const noexcept { return detector_; }
    // Read and change only inside a scheduler operation.
    ModelState& state() noexcept { return state_; }
    std::int64_t cacheLimit() const noexcept { return cacheLimit_; }

    bool hasCachedSpeechDetector() const;

    Async<void> prepare(bool asr, bool diarization, bool lid, bool translation, bool vad, Priority priority);
    Async<void> warmup(bool asr, bool diarization, bool lid, bool translation, bool vad, Priority priority);
    Async<void> retainModels(bool asr, bool diarization, bool lid, bool translation, bool vad);
    Async<void> unload();
    // Never fails; runs even when the caller is cancelled.
    Async<void> trimCache();
    // "no on-device models loaded" before any load; then "weights=<MiB the loaded weights hold>
    // resident=<MiB the process holds> peak=<the most it held> models=<loaded models>".
    Async<std::string> memorySummary();

    // Inside a scheduler operation.
    void loadModels(bool asr, bool lid, bool translation);
    void warmModels(bool asr, bool lid, bool translation);
    void registerAuxiliary(AuxiliaryOwner owner, bool diarization, bool languageDetection);
    bool releaseAuxiliary(AuxiliaryOwner owner, std::optional<TavikServices::AuxiliaryCapability> capability);
    void clearCache();
    std::filesystem::path modelDirectory(const std::string& name) const;
    // The recogniser's folder; when no cache holds it whole, the repository's error with reason
    // "recogniser_model_missing" and a message naming the model and the models page that installs it.
    std::filesystem::path recognizerDirectory() const;
    // The recogniser loaded from its folder; a load that fails on a file of the folder fails with
    // "model_incomplete", reason "model_damaged", naming the model, the file and the models page
    // that installs it again (arguments "model", "title", "file", "directory"), or, when the file
    // could not be read at all, reason "model_unreadable" saying why (argument "detail": the system's
    // own words, "Permission denied").
    std::shared_ptr<TavikNemotron::NemotronASRModel> loadRecognizer() const;

    // Bytes the loaded models' weights hold.
    std::uint64_t activeBytes() const;
    // How often the buffer cache was cleared (for tests of the bookkeeping).
    std::uint64_t cacheClears() const noexcept { return cacheClears_; }

private:
    NativeModels(TavikServices::ModelRepository repository, std::map<std::string, std::filesystem::path> directories,
                 std::int64_t cacheLimit, Loaders loaders, std::shared_ptr<InferenceScheduler> scheduler,
                 std::shared_ptr<SpeechDetector> detector);
    Async<void> runOnScheduler(std::string label, Priority priority, std::function<void()> body);
    void dropModels(bool asr, bool lid, bool translation);

    std::shared_ptr<InferenceScheduler> scheduler_;
    ModelState state_;
    std::shared_ptr<SpeechDetector> detector_;
    std::optional<std::filesystem::path> detectorLocation_;
    TavikServices::ModelRepository repository_;
    std::map<std::string, std::filesystem::path> directories_;
    std::int64_t cacheLimit_;
    Loaders loaders_;
    std::uint64_t cacheClears_ = 0;
};

} // namespace TavikOnDevice
