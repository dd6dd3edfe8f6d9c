#pragma once

// A model-hosting service on 127.0.0.1 for tests of model downloads.
//
//   FakeModelHost host;
//   host.addRepository("owner/name", sha, {{"config.json", "{}", false}, {"model.safetensors", weights, true}});
//   ... install with host.baseURL() as the hosting address ...
//   host.script("model.safetensors", {Fault::disconnectAfter(100)});   // the next request breaks off
//
// It answers
//   GET /api/models/<namespace>/<repo>/revision/<revision>?blobs=true  the repository record (revision
//       "main" or the commit): {"id", "sha", "siblings": [{"rfilename", "size", "blobId", "lfs"?}]}
//   GET /<namespace>/<repo>/resolve/<revision>/<path>                    the file, with an ETag, "Range:
//       bytes=N-" / "bytes=N-M" (206 with Content-Range, 416 past the end) and "If-Range" (a stale
//       validator gets the whole file with 200); with redirects on, a 302 to /cdn/... serves it instead.
// Unknown repositories, revisions and paths get 404. Faults are scripted per file path (or for the
// metadata request with the key kMetadata): each request takes the next scripted fault, if any.

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "LocalServer.hpp"

namespace tavik::testing {

// One file of a hosted repository. Large files are listed with "lfs" (SHA-256), the others by
// their git blob id only.
struct HostedFile {
    std::string path;
    std::string content;
    bool lfs = false;
};

// How one request goes wrong.
struct Fault {
    enum class Kind {
        status,          // answer `status` with `headers` and an empty body
        disconnectAfter, // declare the whole length, send `bytes` of the body, close
        stallAfter,      // send `bytes` of the body, then hold the connection open without sending
        wrongBytes,      // the right length with other content (one byte changed in every 4 KiB)
        ignoreRange,     // answer a ranged request with the whole file (200)
        misplacedRange,  // answer a ranged request with 206 for the file from its first byte
        extraBytes,      // the file followed by `bytes` more, all declared
        oversized,       // metadata: a valid record padded with blanks to 8 MiB and one byte
        notJson,         // metadata: a body that is not JSON
        missingBlobIds,  // metadata: files without large-file data are listed without "blobId"
    };
    Kind kind = Kind::status;
    int status = 0;
    std::vector<std::pair<std::string, std::string>> headers;
    std::int64_t bytes = 0;

    // 503/429/404/416/... optionally with a Retry-After value.
    static Fault reply(int status, std::optional<std::string> retryAfter = std::nullopt);
    static Fault disconnect(std::int64_t afterBytes) { return {Kind::disconnectAfter, 0, {}, afterBytes}; }
    static Fault stall(std::int64_t afterBytes) { return {Kind::stallAfter, 0, {}, afterBytes}; }
    static Fault of(Kind kind, std::int64_t bytes = 0) { return {kind, 0, {}, bytes}; }
};

class FakeModelHost {
public:
    static constexpr std::string_view kMetadata = "<metadata>";

    FakeModelHost();
    ~FakeModelHost();
    FakeModelHost(const FakeModelHost&) = delete;
    FakeModelHost& operator=(const FakeModelHost&) = delete;

    // Serves `files` as commit `sha` (also reachable as "main") of `repository`, replacing what was
    // there.
    void addRepository(const std::string& repository, const std::string& sha, std::vector<HostedFile> files);
    // Queues faults for the next requests of `key` (a file path, or kMetadata), one per request.
    void script(const std::string& key, std::vector<Fault> faults);
    // Resolve requests answer with a redirect to the content's own address.
    void setRedirects(bool on);

    // "http://127.0.0.1:<port>/".
    std::string baseURL() const;
    std::vector<RecordedRequest> requests() const { return server_->requests(); }
    // The requests for the file `path` (resolve and redirected ones).
    std::vector<RecordedRequest> fileRequests(std::string_view path) const;
    void stop() { server_->stop(); }

    static std::string sha256Hex(std::string_view content);
    static std::string gitBlobId(std::string_view content);
    // The manifest hash the service lists for `file`.
    static std::string hashOf(const HostedFile& file);

private:
    struct Repository {
        std::string sha;
        std::vector<HostedFile> files;
    };
    void handle(Exchange& exchange);
    std::optional<Fault> nextFault(const std::string& key);
    void serveMetadata(Exchange& exchange, const std::string& repository, const std::string& revision);
    void serveFile(Exchange& exchange, const std::string& repository, const std::string& revision,
                   const std::string& path, bool viaRedirect);

    mutable std::mutex mutex_;
    std::map<std::string, std::shared_ptr<const Repository>> repositories_;
    std::map<std::string, std::deque<Fault>> faults_;
    bool redirects_ = false;
    std::unique_ptr<LocalServer> server_;
};

} // namespace tavik::testing
