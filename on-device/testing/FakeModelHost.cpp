/*
 * Serves in-memory model repositories over a local HTTP server and misbehaves on request, so that
 * download code can be tested. handle splits the path of a request and passes it to serveMetadata
 * or serveFile, which take at most one scripted fault from the queue of their key. One mutex
 * guards the repositories, the fault queues and the redirect switch. Repositories are shared
 * objects that are replaced, not edited, so a handler can go on reading its entry after releasing
 * the lock. Faults must be scripted before the request they are meant for.
 */
#include "FakeModelHost.hpp"

#include <openssl/evp.h>

#include <poll.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>

namespace tavik::testing {
namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;

// An oversized metadata reply is padded to one byte more than this.
constexpr std::size_t kLargestMetadata = 8'388'608;

// Hashes prefix and content as one message without joining them in memory.
std::string digestHex(const EVP_MD* kind, std::string_view prefix, std::string_view content) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    EVP_DigestInit_ex(context, kind, nullptr);
    EVP_DigestUpdate(context, prefix.data(), prefix.size());
    EVP_DigestUpdate(context, content.data(), content.size());
    EVP_DigestFinal_ex(context, digest, &length);
    EVP_MD_CTX_free(context);
    static constexpr char digits[] = "0123456789abcdef";
    std::string text;
    for (unsigned int i = 0; i < length; ++i) {
        // High half first, so the byte 0xa3 becomes "a3".
        text += digits[digest[i] >> 4];
        text += digits[digest[i] & 0x0f];
    }
    return text;
}

// Decodes "%2F" to "/". A percent sign without two hex digits after it, as in "%4z" or a final
// "%4", stays as it is.
std::string percentDecoded(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size()) {
            int value = 0;
            auto [end, error] = std::from_chars(text.data() + i + 1, text.data() + i + 3, value, 16);
            if (error == std::errc() && end == text.data() + i + 3) {
                out += static_cast<char>(value);
                // Skips the two digits; the loop itself steps over the percent sign.
                i += 2;
                continue;
            }
        }
        out += text[i];
    }
    return out;
}

// Serves both for JSON strings and for the ETag, whose quotes are part of its value.
std::string quoted(std::string_view text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

// "bytes=N-" or "bytes=N-M"; nullopt for anything else (served whole).
std::optional<std::pair<std::int64_t, std::optional<std::int64_t>>> parseRange(std::string_view value) {
    if (!value.starts_with("bytes=")) return std::nullopt;
    value.remove_prefix(6);
    std::size_t dash = value.find('-');
    // A leading dash is the suffix form, "bytes=-500", which is not handled here.
    if (dash == std::string_view::npos || dash == 0) return std::nullopt;
    std::int64_t first = 0;
    if (std::from_chars(value.data(), value.data() + dash, first).ptr != value.data() + dash) return std::nullopt;
    std::string_view rest = value.substr(dash + 1);
    if (rest.empty()) return std::pair{first, std::optional<std::int64_t>()};
    std::int64_t last = 0;
    // The number must reach the end of the text. A list such as "bytes=0-1,4-5" stops at the comma
    // and is refused.
    if (std::from_chars(rest.data(), rest.data() + rest.size(), last).ptr != rest.data() + rest.size()) return std::nullopt;
    return std::pair{first, std::optional<std::int64_t>(last)};
}

// The length is passed in separately from any body, which lets a fault promise more bytes than it
// sends.
std::string head(int status, std::string_view reason, const Headers& headers, std::int64_t length) {
    std::string text = "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) + "\r\n";
    for (const auto& [name, value] : headers) text += name + ": " + value + "\r\n";
    text += "Content-Length: " + std::to_string(length) + "\r\nConnection: close\r\n\r\n";
    return text;
}

// Holds the connection until the client goes away or the server stops.
void stallUntilGone(Exchange& exchange) {
    int fd = exchange.socket().native_handle();
    for (;;) {
        // Paces the loop: up to 20 ms waiting for the server to stop, then a look at the socket
        // that does not block.
        if (exchange.waitForStop(std::chrono::milliseconds(20))) return;
        // POLLRDHUP reports a client that closed its sending side. Further data from the client
        // also ends the stall.
        pollfd p{fd, POLLIN | POLLRDHUP, 0};
        if (::poll(&p, 1, 0) > 0 && (p.revents & (POLLIN | POLLRDHUP | POLLHUP | POLLERR))) return;
    }
}

} // namespace

// A status fault replaces the whole answer. The Retry-After text is sent exactly as given.
Fault Fault::reply(int status, std::optional<std::string> retryAfter) {
    Fault fault{Kind::status, status, {}, 0};
    if (retryAfter) fault.headers.emplace_back("Retry-After", *retryAfter);
    return fault;
}

FakeModelHost::FakeModelHost()
    : server_(std::make_unique<LocalServer>([this](Exchange& exchange) { handle(exchange); })) {}

// The handler works on this object's members, so the server stops before they are destroyed.
FakeModelHost::~FakeModelHost() { server_->stop(); }

std::string FakeModelHost::sha256Hex(std::string_view content) { return digestHex(EVP_sha256(), "", content); }

// Git hashes a blob as "blob", a space, the size and a zero byte, followed by the content: five
// bytes of content get the header "blob 5" plus that zero byte.
std::string FakeModelHost::gitBlobId(std::string_view content) {
    std::string header = "blob " + std::to_string(content.size());
    // Added as a character, since a string literal would end at the zero byte.
    header += '\0';
    return digestHex(EVP_sha1(), header, content);
}

std::string FakeModelHost::hashOf(const HostedFile& file) {
    return file.lfs ? sha256Hex(file.content) : gitBlobId(file.content);
}

// Replaces a repository of the same name. Requests already running finish with the old one.
void FakeModelHost::addRepository(const std::string& repository, const std::string& sha, std::vector<HostedFile> files) {
    auto entry = std::make_shared<Repository>(Repository{sha, std::move(files)});
    std::lock_guard lock(mutex_);
    repositories_[repository] = std::move(entry);
}

// Adds behind faults still waiting under the key, which is a file path or kMetadata.
void FakeModelHost::script(const std::string& key, std::vector<Fault> faults) {
    std::lock_guard lock(mutex_);
    auto& queue = faults_[key];
    for (auto& fault : faults) queue.push_back(std::move(fault));
}

void FakeModelHost::setRedirects(bool on) {
    std::lock_guard lock(mutex_);
    redirects_ = on;
}

std::string FakeModelHost::baseURL() const { return server_->url("/"); }

std::vector<RecordedRequest> FakeModelHost::fileRequests(std::string_view path) const {
    std::vector<RecordedRequest> matching;
    for (auto& request : server_->requests()) {
        std::string target = percentDecoded(request.target);
        // Compares the end of the decoded target, so with redirects on, one download counts twice:
        // the first request and the cdn one. Asking for "x.json" also finds "sub/x.json".
        if (target.find("/api/") != 0 && target.ends_with("/" + std::string(path))) matching.push_back(std::move(request));
    }
    return matching;
}

// Takes the oldest fault and removes it, so each one affects a single request; an empty queue
// means normal service.
std::optional<Fault> FakeModelHost::nextFault(const std::string& key) {
    std::lock_guard lock(mutex_);
    auto it = faults_.find(key);
    if (it == faults_.end() || it->second.empty()) return std::nullopt;
    Fault fault = std::move(it->second.front());
    it->second.pop_front();
    return fault;
}

void FakeModelHost::handle(Exchange& exchange) {
    std::string target(exchange.request().target());
    target = target.substr(0, target.find('?'));
    // Split into decoded path pieces.
    std::vector<std::string> pieces;
    // Starts behind the leading slash and decodes after splitting, so an encoded slash stays
    // inside its piece. "/ns/repo/resolve/main/a/b.bin" gives six pieces, and join(4) puts
    // "a/b.bin" back together. A trailing slash adds an empty piece.
    for (std::size_t start = 1; start <= target.size();) {
        std::size_t slash = target.find('/', start);
        if (slash == std::string::npos) slash = target.size();
        pieces.push_back(percentDecoded(std::string_view(target).substr(start, slash - start)));
        start = slash + 1;
    }
    auto join = [&](std::size_t from) {
        std::string path;
        for (std::size_t i = from; i < pieces.size(); ++i) path += (i == from ? "" : "/") + pieces[i];
        return path;
    };
    // api/models/<ns>/<repo>/revision/<rev>
    if (pieces.size() == 6 && pieces[0] == "api" && pieces[1] == "models" && pieces[4] == "revision")
        return serveMetadata(exchange, pieces[2] + "/" + pieces[3], pieces[5]);
    // <ns>/<repo>/resolve/<rev>/<path...>
    if (pieces.size() >= 5 && pieces[2] == "resolve") return serveFile(exchange, pieces[0] + "/" + pieces[1], pieces[3], join(4), false);
    // cdn/<ns>/<repo>/<sha>/<path...>
    if (pieces.size() >= 5 && pieces[0] == "cdn") return serveFile(exchange, pieces[1] + "/" + pieces[2], pieces[3], join(4), true);
    exchange.respond(404, "{\"error\":\"Not Found\"}");
}

void FakeModelHost::serveMetadata(Exchange& exchange, const std::string& repository, const std::string& revision) {
    // Taken before the repository is looked up, so a request for an unknown repository uses up a
    // fault too.
    std::optional<Fault> fault = nextFault(std::string(kMetadata));
    if (fault && fault->kind == Fault::Kind::status) return exchange.respond(fault->status, "", fault->headers);
    if (fault && fault->kind == Fault::Kind::notJson) return exchange.respond(200, "<html>busy</html>", {{"Content-Type", "text/html"}});
    std::shared_ptr<const Repository> entry;
    {
        std::lock_guard lock(mutex_);
        if (auto it = repositories_.find(repository); it != repositories_.end()) entry = it->second;
    }
    if (!entry) return exchange.respond(404, "{\"error\":\"Repository not found\"}");
    if (revision != "main" && revision != entry->sha) return exchange.respond(404, "{\"error\":\"Invalid rev id\"}");
    // This fault leaves out the blob ids of plain files only; files marked lfs keep theirs.
    bool withBlobIds = !(fault && fault->kind == Fault::Kind::missingBlobIds);
    std::string body = "{\"id\":" + quoted(repository) + ",\"sha\":" + quoted(entry->sha) + ",\"siblings\":[";
    bool first = true;
    for (const auto& file : entry->files) {
        body += first ? "" : ",";
        first = false;
        std::string size = std::to_string(file.content.size());
        body += "{\"rfilename\":" + quoted(file.path) + ",\"size\":" + size;
        if (withBlobIds || file.lfs) body += ",\"blobId\":" + quoted(gitBlobId(file.content));
        if (file.lfs) body += ",\"lfs\":{\"sha256\":" + quoted(sha256Hex(file.content)) + ",\"size\":" + size + ",\"pointerSize\":134}";
        body += "}";
    }
    body += "]}";
    // Trailing spaces keep the JSON valid, so only the size is wrong: a body of 200 bytes gets
    // 8388409 spaces.
    if (fault && fault->kind == Fault::Kind::oversized && body.size() <= kLargestMetadata)
        body.append(kLargestMetadata + 1 - body.size(), ' ');
    exchange.respond(200, body, {{"Content-Type", "application/json"}});
}

void FakeModelHost::serveFile(Exchange& exchange, const std::string& repository, const std::string& revision,
                              const std::string& path, bool viaRedirect) {
    std::shared_ptr<const Repository> entry;
    bool redirect;
    {
        std::lock_guard lock(mutex_);
        if (auto it = repositories_.find(repository); it != repositories_.end()) entry = it->second;
        // Only the first hop redirects; the cdn route has to deliver, or the client would go round
        // in circles.
        redirect = redirects_ && !viaRedirect;
    }
    const HostedFile* file = nullptr;
    // The cdn route accepts the exact sha only, while the first route also takes "main".
    if (entry && (revision == entry->sha || (!viaRedirect && revision == "main"))) {
        for (const auto& candidate : entry->files)
            if (candidate.path == path) file = &candidate;
    }
    if (!file) return exchange.respond(404, "{\"error\":\"Entry not found\"}");
    // Sent before a fault is taken, so the fault waits for the cdn request that carries the
    // content. The location replaces "main" with the sha.
    if (redirect) return exchange.respond(302, "", {{"Location", "/cdn/" + repository + "/" + entry->sha + "/" + path}});

    std::optional<Fault> fault = nextFault(path);
    if (fault && fault->kind == Fault::Kind::status) return exchange.respond(fault->status, "", fault->headers);

    // Computed from the stored content even when a fault alters the bytes below, so a client
    // notices the change only by checking what it received.
    const std::string etag = quoted(hashOf(*file));
    std::string_view content = file->content;
    std::string altered;
    if (fault && fault->kind == Fault::Kind::wrongBytes) {
        altered = file->content;
        // Changes one byte in each 4096 and keeps the length: a file of 10000 bytes differs at 0,
        // 4096 and 8192.
        for (std::size_t i = 0; i < altered.size(); i += 4096) altered[i] = static_cast<char>(altered[i] ^ 0x5a);
        content = altered;
    } else if (fault && fault->kind == Fault::Kind::extraBytes) {
        // The sizes in the headers include the added bytes, so the reply is consistent in itself
        // but longer than the metadata says.
        altered = file->content + std::string(static_cast<std::size_t>(fault->bytes), 'x');
        content = altered;
    }
    const auto size = static_cast<std::int64_t>(content.size());
    Headers headers{{"ETag", etag}, {"Accept-Ranges", "bytes"}, {"Content-Type", "application/octet-stream"}};
    int status = 200;
    std::string_view reason = "OK";
    std::int64_t first = 0;
    // For an empty file this is -1, which makes the body length below come out as 0.
    std::int64_t last = size - 1;
    const auto& request = exchange.request();
    auto rangeField = request.find("Range");
    auto ifRange = request.find("If-Range");
    // A range counts only without If-Range or when it equals the ETag, quotes included. Otherwise
    // the whole file goes out with status 200, as when the content has changed.
    bool validatorHolds = ifRange == request.end() || std::string_view(ifRange->value().data(), ifRange->value().size()) == etag;
    bool rangeIgnored = fault && fault->kind == Fault::Kind::ignoreRange;
    if (rangeField != request.end() && validatorHolds && !rangeIgnored) {
        if (auto range = parseRange(std::string_view(rangeField->value().data(), rangeField->value().size()))) {
            if (range->first >= size) {
                return exchange.respond(416, "", {{"Content-Range", "bytes */" + std::to_string(size)}});
            }
            // The misplaced range starts at 0 whatever was asked, and Content-Range says so; a
            // client has to compare it with its request.
            first = fault && fault->kind == Fault::Kind::misplacedRange ? 0 : range->first;
            // Cuts the end to the file: "bytes=200-5000" of 1000 bytes becomes 200-999, a body of
            // 800.
            last = std::min(size - 1, range->second.value_or(size - 1));
            status = 206;
            reason = "Partial Content";
            headers.emplace_back("Content-Range", "bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" +
                                                      std::to_string(size));
        }
    }
    std::string_view body = content.substr(static_cast<std::size_t>(first), static_cast<std::size_t>(last - first + 1));
    if (!exchange.writeRaw(head(status, reason, headers, static_cast<std::int64_t>(body.size())))) return;
    if (fault && (fault->kind == Fault::Kind::disconnectAfter || fault->kind == Fault::Kind::stallAfter)) {
        // Counts from the start of this body, not of the file. With 800 bytes promised and a fault
        // at 300, the client receives 300; a larger count than the body sends all of it.
        auto sent = static_cast<std::size_t>(std::clamp<std::int64_t>(fault->bytes, 0, static_cast<std::int64_t>(body.size())));
        exchange.writeRaw(body.substr(0, sent));
        // A stall keeps the connection open with the rest unsent, while a disconnect ends the
        // exchange at once.
        if (fault->kind == Fault::Kind::stallAfter) stallUntilGone(exchange);
        return;
    }
    exchange.writeRaw(body);
}

} // namespace tavik::testing
