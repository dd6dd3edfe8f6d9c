/*
 * Adapts the on-device registry to the session's NativeModels interface and builds the services
 * that run over it. A registry is wrapped once, and the wrapper is then passed around as a plain
 * NativeModelsRef. The recogniser, translator and auxiliary builders unwrap it again through one
 * downcast, and each has its own answer when the registry is of another kind: a substitute, an
 * error or null.
 */
#include "OnDeviceModels.hpp"

#include "Auxiliary/NativeAuxiliaryInference.hpp"
#include "Foundation/ServiceError.hpp"
#include "Recognition/NativeASRFactory.hpp"
#include "Registry/NativeModels.hpp"
#include "Translation/HyMTTranslator.hpp"

namespace TavikSession {
namespace {

using TavikServices::Async;
using Priority = TavikOnDevice::NativeModels::Priority;

// The switch has no default, so a compiler can warn when an enumerator is added without a case.
// The last return covers a value outside the enumerators.
Priority schedulerPriority(ModelPriority priority) {
    switch (priority) {
    case ModelPriority::realtime: return Priority::realtime;
    case ModelPriority::translation: return Priority::translation;
    case ModelPriority::auxiliary: return Priority::auxiliary;
    case ModelPriority::preview: return Priority::preview;
    }
    return Priority::preview;
}

// Passes each call to the shared registry, spreading the selection into separate flags. These are
// all bools matched by position (asr, diarization, lid, translation, vad), so a swapped pair would
// still compile and act on the wrong model.
class OnDeviceModels final : public NativeModels {
public:
    explicit OnDeviceModels(std::shared_ptr<TavikOnDevice::NativeModels> registry) : registry_(std::move(registry)) {}

    bool hasCachedSpeechDetector() const override { return registry_->hasCachedSpeechDetector(); }
    Async<void> prepare(ModelSelection m, ModelPriority priority) override {
        return registry_->prepare(m.asr, m.diarization, m.lid, m.translation, m.vad, schedulerPriority(priority));
    }
    Async<void> retainModels(ModelSelection m) override {
        return registry_->retainModels(m.asr, m.diarization, m.lid, m.translation, m.vad);
    }
    Async<void> warmup(ModelSelection m, ModelPriority priority) override {
        return registry_->warmup(m.asr, m.diarization, m.lid, m.translation, m.vad, schedulerPriority(priority));
    }
    Async<void> trimCache() override { return registry_->trimCache(); }
    Async<std::string> memorySummary() override { return registry_->memorySummary(); }

    // Not part of the NativeModels interface: onDeviceRegistry reaches it after its downcast.
    const std::shared_ptr<TavikOnDevice::NativeModels>& registry() const noexcept { return registry_; }

private:
    std::shared_ptr<TavikOnDevice::NativeModels> registry_;
};

} // namespace

// The limit goes from unsigned to signed here, so it has to fit in a signed 64-bit integer.
NativeModelsRef makeOnDeviceModels(const TavikServices::ModelRepository& repository,
                                   std::map<std::string, std::filesystem::path> folders, std::uint64_t cacheLimit) {
    return onDeviceModels(
        TavikOnDevice::NativeModels::make(repository, std::move(folders), static_cast<std::int64_t>(cacheLimit)));
}

NativeModelsRef onDeviceModels(std::shared_ptr<TavikOnDevice::NativeModels> registry) {
    return std::make_shared<OnDeviceModels>(std::move(registry));
}

// A null `models` gives null as well, since the pointer cast passes null through. The result
// shares ownership of the registry, so what is built on it stays valid after the wrapper is gone.
std::shared_ptr<TavikOnDevice::NativeModels> onDeviceRegistry(const NativeModelsRef& models) {
    const auto onDevice = std::dynamic_pointer_cast<OnDeviceModels>(models);
    return onDevice ? onDevice->registry() : nullptr;
}

std::shared_ptr<TavikServices::ASRFactory> onDeviceRecognisers(const NativeModelsRef& models, std::int64_t chunkMilliseconds,
                                                               bool twoPass, bool fastResults,
                                                               std::shared_ptr<TavikServices::SystemSpeech> speech) {
    const auto registry = onDeviceRegistry(models);
    // The chunk length and the second pass concern the on-device recogniser, so they are dropped
    // here.
    if (!registry) return std::make_shared<TavikServices::SystemOnlyFactory>(false, fastResults, std::move(speech));
    return std::make_shared<TavikOnDevice::NativeASRFactory>(registry, chunkMilliseconds, twoPass, fastResults,
                                                             std::move(speech));
}

std::shared_ptr<TavikServices::TranslationProvider> onDeviceTranslator(const NativeModelsRef& models) {
    const auto registry = onDeviceRegistry(models);
    // Throws where the auxiliary builder returns null, because a session takes a null translator
    // to mean that no translation was asked for.
    if (!registry) throw TavikServices::ServiceError("model_unavailable", "On-device models are not available in this build");
    return std::make_shared<TavikOnDevice::HyMTTranslator>(registry);
}

std::shared_ptr<TavikServices::AuxiliaryFactory> onDeviceAuxiliary(const NativeModelsRef& models,
                                                                   TavikServices::NativeAuxiliary::Switches s) {
    const auto registry = onDeviceRegistry(models);
    if (!registry) return nullptr;
    return std::make_shared<TavikOnDevice::NativeAuxiliaryFactory>(registry, s.diarization, s.lid, s.languageSelection,
                                                              s.debug, s.speechDetection, s.realtime);
}

} // namespace TavikSession
