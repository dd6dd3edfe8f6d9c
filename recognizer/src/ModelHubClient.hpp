#pragma once

// What NemotronASRModel::fromPretrained asks of the model hub's client. The recogniser does not
// reach the network or the model caches itself: its caller, which owns the client, hands one in.
// Torch-free.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace TavikNemotron {

class ModelHubClient {
public:
    virtual ~ModelHubClient() = default;

    // Whether the client takes `text` as a repository id.
    virtual bool acceptsRepositoryId(std::string_view text) const = 0;

    // The local folder of `repository` at "main" holding its files whose names end in "." +
    // `requiredExtension`, taken from the client's cache or downloaded where they are missing, with
    // `token` as the access token. Blocks the calling thread until the folder is there; throws the
    // client's errors.
    virtual std::filesystem::path resolve(const std::string& repository, const std::string& requiredExtension,
                                          const std::optional<std::string>& token) = 0;
};

} // namespace TavikNemotron
