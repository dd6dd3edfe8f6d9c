/*
 * Streams one model file to a ".part" file beside its destination and, once it is complete,
 * renames it into place. downloadModelFile is the entry point: it places a finished part file at
 * once, else awaits downloadOnce, which builds a ModelFileDownload and runs it. The run shares one
 * Receiver with the transport's callbacks: begin opens the part file, append writes to it, and
 * then either finish or keepForResuming ends it. Between attempts the state lives on disk as a
 * pair, the part file and a resume file with its validator; without the validator the part's bytes
 * are not continued.
 */
#include "Download/ModelFileDownload.hpp"

#include <cerrno>
#include <charconv>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

#include "Download/FileVerification.hpp"
#include "Download/ModelStore.hpp"
#include "Download/ModelTransfer.hpp"
#include "Foundation/ServiceError.hpp"
#include "Records/Json.hpp"

namespace TavikOnDevice {

using TavikServices::HTTPReply;
using TavikServices::JSON;
using TavikServices::ServiceError;
namespace fs = std::filesystem;

namespace {

using Fields = std::vector<std::pair<std::string, std::string>>;

// Reads errno at the moment of the call, so it has to follow the failing system call directly.
[[noreturn]] void fail(const std::string& what) { throw std::system_error(errno, std::generic_category(), what); }

// The validator that "If-Range" may carry: a strong entity tag, else the modification date.
std::optional<std::string> validatorOf(const HTTPReply& reply) {
    // A weak tag such as W/"a1" begins with W, not with a quote, so it falls through to the date.
    // Weak tags do not promise identical bytes, which joining two ranges needs.
    if (auto tag = reply.header("ETag"); tag && tag->starts_with('"')) return tag;
    return reply.header("Last-Modified");
}

// The validator of the kept bytes, or nullopt when there is no usable resume file.
std::optional<std::string> readValidator(const fs::path& resume) {
    std::ifstream in(resume, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream text;
    text << in.rdbuf();
    // A record that does not parse counts as no record, so a damaged resume file leads to a full
    // download instead of an error.
    try {
        JSON record = JSON::parse(text.str());
        if (const JSON* validator = record.find("validator"); validator && validator->asString())
            return *validator->asString();
    } catch (const TavikServices::JsonError&) {
    }
    return std::nullopt;
}

// The first byte position of "Content-Range: bytes <first>-<last>/<length>".
std::optional<std::int64_t> rangeStart(const HTTPReply& reply) {
    auto field = reply.header("Content-Range");
    if (!field || !field->starts_with("bytes ")) return std::nullopt;
    std::string_view rest = std::string_view(*field).substr(6);
    std::int64_t first = 0;
    auto [end, error] = std::from_chars(rest.data(), rest.data() + rest.size(), first);
    if (error != std::errc() || end == rest.data() + rest.size() || *end != '-') return std::nullopt;
    return first;
}

// Whether a failed download may start over once without its resume data: the service or the
// transport refused what was kept, rather than the network going away.
bool resumeRefused(const std::exception_ptr& failure) {
    // The type inside an exception_ptr can only be told by rethrowing it. An example of a refusal
    // is a part file that already has the full length but wrong content: the range then starts
    // past the end, and a server may answer 416.
    try {
        std::rethrow_exception(failure);
    } catch (const ModelTransferError& error) {
        if (error.kind() != ModelTransferError::Kind::http) return false;
        auto status = error.status();
        return status == 400 || status == 403 || status == 404 || status == 410 || status == 416;
    } catch (const ServiceError& error) {
        return error.code() == "http_response";
    } catch (...) {
        return false;
    }
}

// One download run of `file`; a body longer than the file counts as wrong bytes.
TavikServices::Async<void> downloadOnce(const ModelInstallation::File& file, const fs::path& destination, const fs::path& resume,
                                        const std::string& url, const std::function<void(std::int64_t)>& onBytes,
                                        TavikServices::BoundedHTTPTransport& transport, std::optional<std::string> accessToken) {
    // The file's size is the limit, so an overlong body stops with "http_size" as soon as a chunk
    // would pass it.
    ModelFileDownload download(destination, resume, onBytes, file.size);
    std::exception_ptr failure;
    try {
        co_await download.run(url, transport, std::move(accessToken));
    } catch (...) {
        failure = std::current_exception();
    }
    if (!failure) co_return;
    TavikServices::checkCancellation(); // a cancelled task ends with the cancellation, not the download's error
    // Translated here because the code that counts the bytes does not know the file's path in the
    // model.
    if (TavikServices::isServiceError(failure, "http_size")) throw ModelTransferError::integrity(file.path);
    std::rethrow_exception(failure);
}

// A file that is missing or cannot be examined counts as 0 bytes, which run takes as nothing to
// continue.
std::int64_t sizeOf(const fs::path& path) {
    std::error_code error;
    auto size = fs::file_size(path, error);
    return error ? 0 : static_cast<std::int64_t>(size);
}

} // namespace

// The body's way to disk, used on the transport's thread while the transfer runs and on the
// caller's task once it has ended.
struct ModelFileDownload::Receiver {
    const ModelFileDownload& download;
    std::int64_t kept = 0; // bytes of the part file that the request asked to continue
    // Owned by this object; -1 means nothing is open, which the destructor, keepForResuming and
    // finish all test.
    int fd = -1;
    // Length of the part file so far, kept bytes included; both the size limit and the progress
    // use it.
    std::int64_t total = 0;
    bool oversized = false;

    ~Receiver() {
        if (fd >= 0) ::close(fd);
    }

    void begin(std::int64_t status, const Fields& fields) {
        HTTPReply reply{status, "", fields};
        // Comes before the part file is opened, so a refused status leaves the kept bytes as they
        // were.
        checkResponse(reply);
        const std::string& part = download.part_.string();
        if (status == 206) {
            // With nothing kept no range was asked for, so a 206 cannot be placed. With 500 bytes
            // kept the range must start at exactly 500; another start would leave a gap or repeat
            // bytes.
            if (kept == 0 || rangeStart(reply) != kept)
                throw ServiceError("http_response", "Partial content does not continue the kept bytes");
            // There is no O_CREAT: the part file was measured before the request, and if it has
            // gone since, the open must fail rather than put the tail into an empty file.
            fd = ::open(part.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
            if (fd < 0) fail("open " + part);
            total = kept;
            return;
        }
        // The whole file: the kept bytes (if any) belong to another version or were refused.
        fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0) fail("create " + part);
        total = 0;
        // The part file is emptied before the new validator is stored. If the process dies in
        // between, the old validator sits beside an empty file and nothing is resumed; in the
        // reverse order the new validator would vouch for old bytes.
        if (auto validator = validatorOf(reply)) {
            writeAtomically(download.resume_, JSON::object({{"validator", JSON::string(*validator)}}).dump());
        } else {
            fs::remove(download.resume_);
        }
    }

    void append(std::string_view bytes) {
        // Tested before writing: with a limit of 100 and 90 bytes on disk, a chunk of 11 is
        // refused whole and a chunk of 10 still fits.
        if (download.largestBytes_ && total + static_cast<std::int64_t>(bytes.size()) > *download.largestBytes_) {
            oversized = true;
            throw ServiceError("http_size", "HTTP response exceeds its size limit");
        }
        while (!bytes.empty()) {
            // write may take fewer bytes than offered, so the loop drops what was taken and offers
            // the rest. EINTR only means that a signal came first.
            ssize_t written = ::write(fd, bytes.data(), bytes.size());
            if (written < 0) {
                if (errno == EINTR) continue;
                fail("write " + download.part_.string());
            }
            bytes.remove_prefix(static_cast<std::size_t>(written));
            total += written;
        }
        if (download.progress_) download.progress_(total);
    }

    // After a failed or cancelled transfer: what can be resumed is on disk, the rest is gone.
    void keepForResuming() {
        if (fd >= 0) {
            ::fdatasync(fd);
            ::close(fd);
            fd = -1;
        }
        std::error_code ignored;
        // Bytes without a validator cannot be continued, so they go. An oversized body takes the
        // validator with it, so that the next attempt starts from nothing.
        if (oversized || !fs::exists(download.resume_, ignored)) {
            fs::remove(download.part_, ignored);
            if (oversized) fs::remove(download.resume_, ignored);
        }
    }

    void finish() {
        // Nothing was opened, so an empty part file is made for the rename below to move.
        if (fd < 0) {
            fd = ::open(download.part_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
            if (fd < 0) fail("create " + download.part_.string());
        }
        // close can report a write error that came late, so it is checked before the file gets its
        // final name.
        int closed = ::close(fd);
        fd = -1;
        if (closed != 0) fail("close " + download.part_.string());
        fs::rename(download.part_, download.destination_);
        std::error_code ignored;
        fs::remove(download.resume_, ignored);
    }
};

std::unique_ptr<TavikServices::BoundedHTTPTransport> makeDownloadTransport() {
    TavikServices::BoundedHTTPTransport::Options options{1};
    options.requestTimeout = std::chrono::seconds(60);
    // 7 x 86,400 s = 604,800 s, seven days.
    options.resourceTimeout = std::chrono::seconds(604'800);
    options.followRedirects = true;
    return std::make_unique<TavikServices::BoundedHTTPTransport>(options);
}

ModelFileDownload::ModelFileDownload(fs::path destination, fs::path resumeFile, std::function<void(std::int64_t)> progress,
                                     std::optional<std::int64_t> largestBytes)
    : destination_(std::move(destination)), resume_(std::move(resumeFile)), progress_(std::move(progress)),
      largestBytes_(largestBytes) {
    // Uses the member, since the parameter has been moved from by now.
    part_ = partFileOf(destination_);
}

fs::path ModelFileDownload::partFileOf(const fs::path& destination) {
    fs::path part = destination;
    // Appends to the whole name instead of replacing the extension: "x.download" becomes
    // "x.download.part". Staying in the same folder lets a plain rename place it.
    part += ".part";
    return part;
}

TavikServices::Async<void> ModelFileDownload::run(std::string url, TavikServices::BoundedHTTPTransport& transport,
                                                  std::optional<std::string> accessToken) {
    // The callbacks share ownership of the receiver, but it refers back to this object, which must
    // therefore outlive the transfer. The temporary copied here still has fd -1, so destroying it
    // closes nothing.
    auto receiver = std::make_shared<Receiver>(Receiver{*this});
    TavikServices::HTTPRequest request{"GET", std::move(url), accessHeaders(accessToken), ""};
    // Both halves are needed: a validator without bytes, or bytes without a validator, sends a
    // plain request, and begin then truncates the part file.
    if (auto validator = readValidator(resume_)) {
        receiver->kept = sizeOf(part_);
        if (receiver->kept > 0) {
            request.headers.emplace_back("Range", "bytes=" + std::to_string(receiver->kept) + "-");
            request.headers.emplace_back("If-Range", *validator);
        }
    }
    TavikServices::HTTPBodySink sink{[receiver](std::int64_t status, const Fields& fields) { receiver->begin(status, fields); },
                                     [receiver](std::string_view bytes) { receiver->append(bytes); }};
    std::exception_ptr failure;
    try {
        TavikServices::Async<HTTPReply> streaming = transport.stream(std::move(request), std::move(sink));
        co_await std::move(streaming);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        receiver->keepForResuming();
        std::rethrow_exception(failure);
    }
    receiver->finish();
}

TavikServices::Async<void> downloadModelFile(const ModelInstallation::File& file, const fs::path& destination,
                                             const fs::path& resume, const std::string& url,
                                             const std::function<void(std::int64_t)>& onBytes,
                                             TavikServices::BoundedHTTPTransport& transport, std::optional<std::string> accessToken) {
    const fs::path part = ModelFileDownload::partFileOf(destination);
    // The cheap length test comes first, so that a partly filled file is not handed to verify.
    if (sizeOf(part) == file.size && verify(part, file.size, file.hash, file.sha256)) {
        fs::rename(part, destination);
        std::error_code ignored;
        fs::remove(resume, ignored);
        if (onBytes) onBytes(file.size);
        co_return;
    }
    // Asked before the attempt, because the attempt itself writes a resume file. Asked afterwards,
    // a failure with nothing kept beforehand would also earn a second try.
    const bool hadResume = fs::exists(resume);
    // Kept in a variable because co_await is not allowed inside a catch block, and the second
    // attempt needs it.
    std::exception_ptr failure;
    try {
        co_await downloadOnce(file, destination, resume, url, onBytes, transport, accessToken);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!failure) co_return;
    if (!hadResume || !resumeRefused(failure)) std::rethrow_exception(failure);
    std::error_code ignored;
    // Deleting the validator is enough: the second run then sends no range, and a 200 answer
    // truncates the old part file.
    fs::remove(resume, ignored);
    co_await downloadOnce(file, destination, resume, url, onBytes, transport, std::move(accessToken));
}

} // namespace TavikOnDevice
