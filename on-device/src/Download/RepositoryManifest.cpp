/*
 * Fetches the list of a model's files at one revision and turns it into a checked manifest.
 * fetchManifest builds the request on a HostingAddress, sends it through the caller's transport,
 * lets checkResponse judge the status, has manifestOf pick the wanted files out of the JSON body
 * and passes the result to validate before returning it. Paths, sizes and hashes come from a
 * remote reply, so they count as usable only after validate. Malformed JSON records surface as
 * JsonError, unfit contents as ModelTransferError.
 */
#include "Download/RepositoryManifest.hpp"

#include <set>

#include "Download/FileVerification.hpp"
#include "Download/ModelTransfer.hpp"
#include "Foundation/ServiceError.hpp"
#include "Http/URL.hpp"
#include "Records/Json.hpp"

namespace TavikOnDevice {

using TavikServices::JSON;
using TavikServices::JsonError;

namespace {

constexpr std::size_t kMostFiles = 4096;
constexpr std::int64_t kLargestFile = 100'000'000'000;

} // namespace

namespace {

// Returns a reference, not a copy; manifestOf keeps a pointer to such a string, so the parsed
// record has to stay alive meanwhile.
const std::string& text(const JSON& value, std::string_view name) {
    const std::string* s = value.asString();
    if (!s) throw JsonError("\"" + std::string(name) + "\" is not a string");
    return *s;
}

std::int64_t integer(const JSON& value, std::string_view name) {
    if (const std::int64_t* i = value.asInt()) return *i;
    // An unsigned value above INT64_MAX would turn negative in the cast, so 9223372036854775808 is
    // refused instead.
    if (const std::uint64_t* u = value.asUint(); u && *u <= static_cast<std::uint64_t>(INT64_MAX))
        return static_cast<std::int64_t>(*u);
    throw JsonError("\"" + std::string(name) + "\" is not a 64-bit integer");
}

// Looks only at the last path piece and its last dot, and is case-sensitive: "a.json/readme" and
// "model.safetensors.bak" are dropped, and so is "config.JSON".
bool keptExtension(std::string_view path) {
    std::string_view name = path.substr(path.rfind('/') == std::string_view::npos ? 0 : path.rfind('/') + 1);
    std::size_t dot = name.rfind('.');
    if (dot == std::string_view::npos) return false;
    std::string_view extension = name.substr(dot + 1);
    return extension == "json" || extension == "safetensors" || extension == "model" || extension == "txt" ||
           extension == "jinja";
}

// Checks the path piece by piece: "a/../b" fails at its second piece, while "..a" is an ordinary
// name. An empty path, "a//b" and "a/" each produce an empty piece and fail as well.
bool safeRelativePath(std::string_view path) {
    if (path.starts_with('/') || path.find('\\') != std::string_view::npos) return false;
    std::size_t start = 0;
    for (;;) {
        std::size_t slash = path.find('/', start);
        std::string_view piece = path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
        if (piece.empty() || piece == "." || piece == "..") return false;
        if (slash == std::string_view::npos) return true;
        start = slash + 1;
    }
}

// The kept files of a repository record, in listing order.
ModelInstallation::Manifest manifestOf(const std::string& body, const TavikServices::LocalModel& model) {
    JSON info = JSON::parse(body);
    if (!info.asObject()) throw JsonError("repository record is not an object");
    // The repository name is taken from the model, not from the reply; only the commit comes from
    // the service.
    ModelInstallation::Manifest manifest{model.repository(), text(info.at("sha"), "sha"), {}};
    const JSON::Array* siblings = info.at("siblings").asArray();
    if (!siblings) throw JsonError("\"siblings\" is not an array");
    for (const JSON& sibling : *siblings) {
        if (!sibling.asObject()) throw JsonError("a sibling is not an object");
        const std::string& path = text(sibling.at("rfilename"), "rfilename");
        // Optional fields must still have their types when present.
        const JSON* size = sibling.find("size");
        const JSON* blobId = sibling.find("blobId");
        const JSON* lfs = sibling.find("lfs");
        std::optional<std::int64_t> sizeValue;
        // A JSON null counts as an absent field, here and for the two fields below.
        if (size && !size->isNull()) sizeValue = integer(*size, "size");
        const std::string* blobValue = blobId && !blobId->isNull() ? &text(*blobId, "blobId") : nullptr;
        std::optional<ModelInstallation::File> large;
        // An "lfs" record brings its own size and SHA-256, and these take precedence over the
        // outer size and blob id.
        if (lfs && !lfs->isNull()) {
            if (!lfs->asObject()) throw JsonError("\"lfs\" is not an object");
            large = ModelInstallation::File{path, integer(lfs->at("size"), "size"),
                                            text(lfs->at("sha256"), "sha256"), true};
        }
        // Placed after the type checks, so a mistyped field throws even for a file that is not
        // kept, but before the completeness check, so an unwanted file may lack its size or hash.
        if (!keptExtension(path)) continue;
        if (large) manifest.files.push_back(*large);
        else if (sizeValue && blobValue) manifest.files.push_back({path, *sizeValue, *blobValue, false});
        else throw ModelTransferError::metadata();
    }
    return manifest;
}

} // namespace

std::optional<HostingAddress> HostingAddress::parse(std::string_view text) {
    auto url = TavikServices::parseURL(text);
    if (!url || (url->scheme != "https" && !(url->scheme == "http" && url->isLoopback()))) return std::nullopt;
    // Request paths are appended to this text; after a "?" or "#" they would become part of the
    // query or fragment.
    if (text.find_first_of("?#") != std::string_view::npos) return std::nullopt;
    std::string address(text);
    // A base ending in "/hub" becomes "/hub/", so that appending "api/models/" does not fuse two
    // path pieces.
    if (!address.ends_with('/')) address += '/';
    return HostingAddress(std::move(address));
}

HostingAddress HostingAddress::fromSettings(tavik::platform::SettingsStore& settings) {
    std::string text(settings.data(kHostingAddressKey).value_or(std::string(kDefaultHostingAddress)));
    // The default applies only when nothing is stored. A stored but unusable address throws, so
    // requests never go silently to a host other than the configured one.
    if (auto address = parse(text)) return *address;
    throw TavikServices::ServiceError("model_hosting_address",
                                      "The model hosting address must be an https:// URL (http:// only on this computer)");
}

std::unique_ptr<TavikServices::HTTPTransport> makeMetadataTransport() {
    TavikServices::BoundedHTTPTransport::Options options{kLargestMetadataBytes};
    options.requestTimeout = std::chrono::seconds(30);
    options.resourceTimeout = std::chrono::seconds(30);
    return std::make_unique<TavikServices::BoundedHTTPTransport>(options);
}

void validate(const ModelInstallation::Manifest& manifest, const TavikServices::LocalModel& model) {
    auto fail = [] { throw ModelTransferError::metadata(); };
    if (manifest.repository != model.repository()) fail();
    if (!isHexadecimal(manifest.sha, 40)) fail();
    // "main" may stand for whatever commit the service reports. Another revision must equal the
    // commit exactly, so a tag or a shortened commit fails.
    if (model.revision != "main" && model.revision != manifest.sha) fail();
    if (manifest.files.empty() || manifest.files.size() > kMostFiles) fail();
    // Holds views into the manifest's own strings, which outlive the set. It serves first to find
    // repeated paths, then to look up the required files.
    std::set<std::string_view> paths;
    for (const auto& file : manifest.files)
        if (!paths.insert(file.path).second) fail();
    for (const auto& required : model.requiredFiles())
        if (!paths.contains(required)) fail();
    for (const auto& file : manifest.files) {
        if (!safeRelativePath(file.path)) fail();
        // Empty files are refused too, as the lower bound is 1.
        if (file.size < 1 || file.size > kLargestFile) fail();
        if (!isHexadecimal(file.hash, file.sha256 ? 64 : 40)) fail();
    }
}

std::vector<std::pair<std::string, std::string>> accessHeaders(const std::optional<std::string>& token) {
    if (!token) return {};
    return {{"Authorization", "Bearer " + *token}};
}

// The model, address and token are taken by value, so the coroutine owns them across its
// suspension. The transport is only referenced and must outlive the operation.
TavikServices::Async<ModelInstallation::Manifest> fetchManifest(TavikServices::LocalModel model, HostingAddress base,
                                                                TavikServices::HTTPTransport& transport,
                                                                std::optional<std::string> accessToken) {
    TavikServices::HTTPRequest request;
    // "blobs=true" asks for the sizes and hashes that manifestOf needs for each kept file.
    request.url = base.text() + "api/models/" + percentEncoded(model.repository(), true) + "/revision/" +
                  percentEncoded(model.revision, false) + "?blobs=true";
    request.headers = accessHeaders(accessToken);
    // Declared outside the try block so that only errors from sending are translated by the
    // handler.
    TavikServices::HTTPReply reply;
    try {
        reply = co_await transport.send(std::move(request));
    } catch (const TavikServices::ServiceError& error) {
        // An oversized body and a reply that is not HTTP are metadata faults; the rest is transport.
        if (error.code() == "http_size" || error.code() == "http_response") throw ModelTransferError::metadata();
        throw;
    }
    // Judged before parsing, so an error page is reported by its status and not as broken JSON.
    checkResponse(reply);
    // The caller chooses the transport, which need not be the bounded one, so the limit is checked
    // again before parsing.
    if (static_cast<std::int64_t>(reply.data.size()) > kLargestMetadataBytes) throw ModelTransferError::metadata();
    ModelInstallation::Manifest manifest = manifestOf(reply.data, model);
    validate(manifest, model);
    co_return manifest;
}

} // namespace TavikOnDevice
