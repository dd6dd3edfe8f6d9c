#pragma once

// The session's view of the on-device model registry (the inference scheduler, the speech detector
// and the loaded models), and the auxiliary analysis that runs over it.

#include "Auxiliary/NativeAuxiliary.hpp"
#include "NativeModels.hpp"

namespace TavikOnDevice {
class NativeModels;
}

namespace TavikSession {

// A registry over the process's on-device models.
NativeModelsRef makeOnDeviceModels(const TavikServices::ModelRepository& repository,
                                   std::map<std::string, std::filesystem::path> folders, std::uint64_t cacheLimit);

// The on-device registry behind `models`, or null when it is another kind of registry.
std::shared_ptr<TavikOnDevice::NativeModels> onDeviceRegistry(const NativeModelsRef& models);

// Auxiliary analysis of each source session over the on-device registry; null for another kind of
// registry, which has no models to analyse with.
std::shared_ptr<TavikServices::AuxiliaryFactory> onDeviceAuxiliary(const NativeModelsRef& models,
                                                                   TavikServices::NativeAuxiliary::Switches switches);

} // namespace TavikSession
