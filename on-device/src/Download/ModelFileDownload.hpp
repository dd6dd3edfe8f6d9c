#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "Async/Async.hpp"
#include "Download/RepositoryManifest.hpp"
#include "Http/HTTPTransport.hpp"

namespace TavikOnDevice {

// The transport for model file downloads: bodies of any size streamed to disk, redirects followed
// (at most 5), 60 s of silence or seven days in all end a transfer.
std::unique_ptr<TavikServices::BoundedHTTPTransport> makeDownloadTransport();

// Downloads one file so that an interrupted attempt continues where it stopped. One object per
// attempt; `run` is called once.
//
// While the body arrives it is appended to "<destination>.part". The resume file holds the
// response's validator (a strong ETag, else Last-Modified) as soon as the body starts, so a
// cancelled, broken or killed attempt leaves it behind; the next attempt asks for the rest with
// "Range" and "If-Range", and a server that answers with the whole file (200) starts it afresh.
// Without a validator nothing is kept for resuming. When the body is complete the part file
// replaces `destination` and the resume file is deleted.
class ModelFileDownload {
public:
    // `progress` gets the running total of the file's bytes on disk (resumed bytes included), on the
    // transport's thread. A body that runs past `largestBytes` ends the attempt with "http_size"
    // and what it received is dropped.
    ModelFileDownload(std::filesystem::path destination, std::filesystem::path resumeFile,
                      std::function<void(std::int64_t)> progress,
                      std::optional<std::int64_t> largestBytes = std::nullopt);

    // Throws ModelTransferError::http for a status outside 2xx (nothing kept changes), the
    // transport's ServiceError ("http_connection" for a lost or silent connection, "http_response"
    // for a partial answer that does not continue the kept bytes), std::system_error for file
    // failures, and TaskCancelled when the calling task is cancelled; in every case the resume
    // file and the part file are on disk (synced) before it returns.
    // `accessToken` goes with the request (accessHeaders).
    TavikServices::Async<void> run(std::string url, TavikServices::BoundedHTTPTransport& transport,
                                   std::optional<std::string> accessToken = std::nullopt);

    const std::filesystem::path& partFile() const noexcept { return part_; }
    // "<destination>.part".
    static std::filesystem::path partFileOf(const std::filesystem::path& destination);

private:
    struct Receiver;

    std::filesystem::path destination_;
    std::filesystem::path resume_;
    std::filesystem::path part_;
    std::function<void(std::int64_t)> progress_;
    std::optional<std::int64_t> largestBytes_;
};

// Downloads `file` of a model to `destination` with a ModelFileDownload, continuing from `resume`
// when it exists. A part file that already holds the whole file (an attempt that ended before
// placing it) is placed without a request when it verifies. When the service or the transport refuses the kept bytes (HTTP 400, 403, 404,
// 410 or 416, or "http_response") the resume file is deleted and the file starts over once; a
// lost connection keeps it for the next call. A body longer than the file throws
// ModelTransferError::integrity with its path. A cancelled task ends with TaskCancelled, whatever
// the download's own error.
TavikServices::Async<void> downloadModelFile(const ModelInstallation::File& file, const std::filesystem::path& destination,
                                             const std::filesystem::path& resume, const std::string& url,
                                             const std::function<void(std::int64_t)>& onBytes,
                                             TavikServices::BoundedHTTPTransport& transport,
                                             std::optional<std::string> accessToken = std::nullopt);

} // namespace TavikOnDevice
