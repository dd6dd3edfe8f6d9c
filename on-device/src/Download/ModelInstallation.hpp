#pragma once

// Installing one catalog model into a model root.
//
//   auto services = ModelInstallation::Services::standard(*HostingAddress::fromSettings(settings));
//   Task<void> job = spawn(executor, [=]() {
//       return ModelInstallation::install(model, root, [](ModelTransferProgress p) { ... }, services);
//   });
//   job.cancel();   // stops at the next check; a running download keeps its resume data
//
// `install` fixes the model's files at one commit (transfers/<name>/manifest.json), downloads what
// is missing with resume support, verifies every file (SHA-256 or git blob id), places the blobs
// and snapshot links under hub/, checks that the model resolves there and writes
// installed/<name> last. Everything it did survives an interruption and the next call for the same
// model continues from it. One call per model at a time: a second one (in this process or another)
// waits for the model lock, up to 5 tries 1 s apart, then fails with std::system_error.
//
// Progress reports may come from any thread and must not block. Failures:
//   ModelTransferError  http(status, delay) from the service; integrity("<path>") for a file that
//                       does not verify (it is deleted); metadata for a manifest that does not fit
//                       the model or a bad repository id; storage when the volume lacks the
//                       needed bytes plus 64 MiB
//   ServiceError        the transport's ("http_connection", "http_response"); the resolution's
//                       ("model_missing", "model_revision", "model_incomplete")
//   JsonError           a repository record or stored manifest that does not decode
//   std::system_error   file-system and lock failures (std::filesystem::filesystem_error too)
//   TaskCancelled       the calling task was cancelled

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "Async/Async.hpp"
#include "Download/ModelTransfer.hpp"
#include "Download/RepositoryManifest.hpp"
#include "Http/HTTPTransport.hpp"
#include "Models/LocalModel.hpp"

namespace TavikOnDevice::ModelInstallation {

// Bytes free for the user on the volume of a folder; nullopt when the system cannot tell.
using FreeSpaceQuery = std::function<std::optional<std::int64_t>(const std::filesystem::path&)>;

// statvfs(3): the blocks available to an unprivileged user.
std::optional<std::int64_t> availableBytes(const std::filesystem::path& folder);

// What installations talk to. Share one between installations: the transports are made for it.
struct Services {
    HostingAddress base;
    std::shared_ptr<TavikServices::HTTPTransport> metadata;          // makeMetadataTransport()
    std::shared_ptr<TavikServices::BoundedHTTPTransport> downloads;  // makeDownloadTransport()
    FreeSpaceQuery freeSpace = availableBytes;
    // Sent with every request to the hosting service (accessHeaders), never written anywhere.
    std::optional<std::string> accessToken;

    static Services standard(HostingAddress base);
};

using Progress = std::function<void(ModelTransferProgress)>;

// The free-space margin kept beyond the model's missing bytes.
inline constexpr std::int64_t kFreeSpaceMargin = 67'108'864;

TavikServices::Async<void> install(TavikServices::LocalModel model, std::filesystem::path root, Progress progress,
                                   Services services);

// <base><repository>/resolve/<sha>/<path>, each piece percent-encoded.
std::string downloadURL(const HostingAddress& base, const std::string& repository, const std::string& sha,
                        const std::string& path);

} // namespace TavikOnDevice::ModelInstallation
