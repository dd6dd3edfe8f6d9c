#pragma once

// The model hub's client as the recogniser's loader asks for it (NemotronASRModel::fromPretrained),
// over the model downloads: repository ids as the hosting service names them, and a repository's
// snapshot at "main" from a model cache, downloaded into it (ModelDownload::download) when the
// cached one lacks its configuration or any file of the required extension, or holds a weight file
// whose header does not fit it or a configuration that is not whole JSON (cut short or
// overwritten): the download fetches that file again.
//
//   RecognizerHub hub(ModelRepository(ModelRepository::processEnvironment()),
//                     ModelInstallation::Services::standard(HostingAddress::fromSettings(settings)));
//   auto model = NemotronASRModel::fromPretrained("owner/name", hub, NemotronASRPrecision::shipped());
//
// resolve() blocks its caller while the download runs on the shared pool: call it from a thread of
// its own (the registry's scheduler operations run on one).

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "Download/ModelInstallation.hpp"
#include "ModelHubClient.hpp"
#include "Models/ModelRepository.hpp"

namespace TavikOnDevice {

class RecognizerHub final : public TavikNemotron::ModelHubClient {
public:
    RecognizerHub(TavikServices::ModelRepository cache, ModelInstallation::Services services);

    bool acceptsRepositoryId(std::string_view text) const override;
    // Throws what ModelDownload::download throws (ModelTransferError, the transport's ServiceError,
    // JsonError, std::system_error), and the cache's resolution errors for a snapshot that lacks
    // "config.json".
    std::filesystem::path resolve(const std::string& repository, const std::string& requiredExtension,
                                  const std::optional<std::string>& token) override;

private:
    TavikServices::ModelRepository cache_;
    ModelInstallation::Services services_;
};

} // namespace TavikOnDevice
