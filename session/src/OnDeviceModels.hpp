#pragma once

// The session's view of the on-device model registry (the inference scheduler, the speech detector
// and the loaded models), and what runs over it: recognition, translation and auxiliary analysis.

#include <cstdint>

#include "Auxiliary/NativeAuxiliary.hpp"
#include "Contracts/SystemOnlyFactory.hpp"
#include "NativeModels.hpp"

namespace TavikOnDevice {
class NativeModels;
}

namespace TavikSession {

// A registry over the process's on-device models.
NativeModelsRef makeOnDeviceModels(const TavikServices::ModelRepository& repository,
                                   std::map<std::string, std::filesystem::path> folders, std::uint64_t cacheLimit);
// The session's view of an on-device registry made elsewhere.
NativeModelsRef onDeviceModels(std::shared_ptr<TavikOnDevice::NativeModels> registry);

// The on-device registry behind `models`, or null when it is another kind of registry.
std::shared_ptr<TavikOnDevice::NativeModels> onDeviceRegistry(const NativeModelsRef& models);

// Recognition sessions of every backend but the cloud one: the on-device recogniser on the registry
// (its stream's chunk, the second pass), the system recogniser through `speech` (its fast results). Over
// another kind of registry, the system recogniser alone.
std::shared_ptr<TavikServices::ASRFactory> onDeviceRecognisers(const NativeModelsRef& models, std::int64_t chunkMilliseconds,
                                                               bool twoPass, bool fastResults,
                                                               std::shared_ptr<TavikServices::SystemSpeech> speech);

// The on-device translator over the registry; another kind of registry has none to offer
// ("model_unavailable").
std::shared_ptr<TavikServices::TranslationProvider> onDeviceTranslator(const NativeModelsRef& models);

// Auxiliary analysis of each source session over the on-device registry; null for another kind of
// registry, which has no models to analyse with.
std::shared_ptr<TavikServices::AuxiliaryFactory> onDeviceAuxiliary(const NativeModelsRef& models,
                                                                   TavikServices::NativeAuxiliary::Switches switches);

} // namespace TavikSession
