#pragma once

// The desktop's one native model registry: created at the first run, kept while the configured
// model folder stays the same, replaced by a run that finds another folder, released at shut-down.
// A session that still holds a replaced registry keeps it alive. Main thread only.

#include <cstdint>
#include <optional>
#include <string>

#include "NativeModels.hpp"
#include "OnDeviceModels.hpp"

namespace TavikDesktop {

class ModelRegistryHolder {
public:
    static constexpr std::uint64_t cacheLimit = 134'217'728;

    explicit ModelRegistryHolder(TavikSession::NativeModelsMaker maker = TavikSession::makeOnDeviceModels);

    // The registry for `cachePath`: the held one when it was made for the same path (compared as
    // text), else a new one.
    TavikSession::NativeModelsRef obtain(const std::string& cachePath);
    void release() { models_.reset(); }

    const TavikSession::NativeModelsRef& models() const noexcept { return models_; }
    const std::optional<std::string>& cachePath() const noexcept { return cachePath_; }

private:
    TavikSession::NativeModelsMaker maker_;
    TavikSession::NativeModelsRef models_;
    std::optional<std::string> cachePath_;
};

} // namespace TavikDesktop
