#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Async/Async.hpp"
#include "Http/HTTPTransport.hpp"
#include "Http/URL.hpp"
#include "Models/LocalModel.hpp"
#include "settings/SettingsStore.h"

namespace TavikOnDevice {

inline constexpr std::string_view kHostingAddressKey = "models.hosting_address";
inline constexpr std::string_view kDefaultHostingAddress = "https://huggingface.co/";

// The model hosting service's base address: an absolute http(s) address; plain http only for a
// loopback host. Always ends with "/".
class HostingAddress {
public:
    // nullopt for text that is not such an address (a query or fragment is refused too).
    static std::optional<HostingAddress> parse(std::string_view text);
    // The setting kHostingAddressKey, else kDefaultHostingAddress. A stored value that is not such
    // an address throws ServiceError "model_hosting_address".
    static HostingAddress fromSettings(tavik::platform::SettingsStore& settings);
    const std::string& text() const noexcept { return text_; }

private:
    explicit HostingAddress(std::string text) : text_(std::move(text)) {}
    std::string text_;
};

namespace ModelInstallation {

// One file of a model at a commit. `hash` is the SHA-256 of the content when `sha256` is true,
// otherwise the git blob object id.
struct File {
    std::string path;
    std::int64_t size = 0;
    std::string hash;
    bool sha256 = false;

    friend bool operator==(const File&, const File&) = default;
};

// A model's files at one commit.
struct Manifest {
    std::string repository;
    std::string sha;
    std::vector<File> files;

    friend bool operator==(const Manifest&, const Manifest&) = default;
};

} // namespace ModelInstallation

using TavikServices::percentEncoded;

// The largest repository metadata accepted; larger replies are refused while they arrive.
inline constexpr std::int64_t kLargestMetadataBytes = 8'388'608;

// The transport for metadata requests: bodies above kLargestMetadataBytes are refused while
// receiving, 30 s per request, redirects returned rather than followed.
std::unique_ptr<TavikServices::HTTPTransport> makeMetadataTransport();

// Throws ModelTransferError::metadata at the first way `manifest` does not fit `model`: another
// repository, a commit that is not 40 hexadecimal digits or not the pinned revision, no files or
// more than 4,096, a repeated path, a required file missing, a path that is absolute, holds a
// backslash or an empty, "." or ".." piece, a size outside 1 to 100,000,000,000 bytes, or a hash
// that is not 64 (SHA-256) or 40 (blob id) hexadecimal digits.
void validate(const ModelInstallation::Manifest& manifest, const TavikServices::LocalModel& model);

// The header fields that carry an access token to the hosting service: "Authorization: Bearer
// <token>", or none without a token.
std::vector<std::pair<std::string, std::string>> accessHeaders(const std::optional<std::string>& token);

// Asks the hosting service for the model's files at its revision (with the access token when one is
// given) and returns the validated manifest of those with the extensions json, safetensors, model,
// txt and jinja. Throws the transport's
// errors as they are, ModelTransferError (http for a status outside 2xx; metadata for a reply that
// is not HTTP, too large, lacking a blob id or failing `validate`) and JsonError for a body that
// is not the service's repository record.
TavikServices::Async<ModelInstallation::Manifest> fetchManifest(TavikServices::LocalModel model, HostingAddress base,
                                                                TavikServices::HTTPTransport& transport,
                                                                std::optional<std::string> accessToken = std::nullopt);

} // namespace TavikOnDevice
