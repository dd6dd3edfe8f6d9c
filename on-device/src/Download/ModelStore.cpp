/*
 * Maps a model to its paths under the root and writes the small files that record its state. The
 * path methods only build names; the transfer folder, hub and installed folder stay separate, so
 * that unfinished downloads do not mix with placed blobs. Manifest, main ref and marker go through
 * writeAtomically, which syncs a temporary file, renames it and syncs the folder. encodeManifest
 * and decodeManifest are a pair, so a field changed in one must change in the other.
 */
#include "Download/ModelStore.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <fcntl.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

#include "Models/ModelRepository.hpp"
#include "Records/Json.hpp"
#include "files/BoundedFile.h"

namespace TavikOnDevice {

using TavikServices::JSON;
using TavikServices::JsonError;
using TavikServices::LocalModel;
namespace fs = std::filesystem;

namespace {

[[noreturn]] void fail(const std::string& what) { throw std::system_error(errno, std::generic_category(), what); }

void appendQuoted(std::string& out, std::string_view text) {
    out += '"';
    for (char c : text) {
        // Unsigned, because a plain char may be negative for bytes from 0x80 up, which would then
        // pass as control characters. Such bytes are copied unchanged, so UTF-8 text survives.
        auto u = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (u < 0x20) {
            static constexpr char digits[] = "0123456789abcdef";
            out += "\\u00";
            out += digits[u >> 4];
            out += digits[u & 0x0f];
        } else {
            out += c;
        }
    }
    out += '"';
}

std::string textOf(const JSON& value) {
    if (const std::string* s = value.asString()) return *s;
    throw JsonError("expected a string");
}

} // namespace

fs::path ModelStore::transferFolder(const LocalModel& model) const { return transfers() / model.name(); }
// Ends in ".lock" twice: install and removeModel pass FileLock the path with one ".lock", and this
// names the file with the second. blobLockPath and blobLockFile form the same kind of pair.
fs::path ModelStore::modelLockFile(const LocalModel& model) const { return transfers() / (model.name() + ".lock.lock"); }
fs::path ModelStore::downloadFile(const LocalModel& model, std::string_view hash) const {
    return transferFolder(model) / (std::string(hash) + ".download");
}
fs::path ModelStore::resumeFile(const LocalModel& model, std::string_view hash) const {
    return transferFolder(model) / (std::string(hash) + ".resume");
}
fs::path ModelStore::repositoryFolder(const LocalModel& model) const {
    return hub() / TavikServices::ModelRepository::repositoryFolderName(model.repository());
}
fs::path ModelStore::blob(const LocalModel& model, std::string_view hash) const {
    // Named by content hash alone, so paths and commits with equal content share one file.
    return repositoryFolder(model) / "blobs" / std::string(hash);
}
fs::path ModelStore::blobLockPath(const LocalModel& model, std::string_view hash) const {
    return hub() / ".locks" / TavikServices::ModelRepository::repositoryFolderName(model.repository()) / "blobs" /
           std::string(hash);
}
fs::path ModelStore::blobLockFile(const LocalModel& model, std::string_view hash) const {
    fs::path file = blobLockPath(model, hash);
    file += ".lock";
    return file;
}
fs::path ModelStore::snapshotEntry(const LocalModel& model, std::string_view sha, std::string_view path) const {
    return repositoryFolder(model) / "snapshots" / std::string(sha) / std::string(path);
}
fs::path ModelStore::marker(const LocalModel& model) const { return installedFolder() / model.name(); }

std::string snapshotLinkTarget(std::string_view path, std::string_view hash) {
    // A relative link is followed from its own folder. Two steps lead from snapshots/<sha> to the
    // repository, and each '/' in the path adds one: "a/b.json" gives "../../../blobs/<hash>".
    std::string target = "../../";
    for (char c : path)
        if (c == '/') target += "../";
    return target + "blobs/" + std::string(hash);
}

void ModelStore::linkSnapshotEntry(const LocalModel& model, std::string_view sha, std::string_view path,
                                   std::string_view hash) const {
    fs::path entry = snapshotEntry(model, sha, path);
    fs::create_directories(entry.parent_path());
    // A new link under a temporary name replaces the old entry in one rename.
    fs::path temporary = entry;
    temporary += ".tmp-" + std::to_string(::getpid());
    // A crashed process with the same id may have left this name behind, and create_symlink fails
    // on an existing entry.
    fs::remove(temporary);
    fs::create_symlink(snapshotLinkTarget(path, hash), temporary);
    fs::rename(temporary, entry);
}

void ModelStore::writeMainRef(const LocalModel& model, std::string_view sha) const { writeAtomically(mainRef(model), sha); }

void ModelStore::writeMarker(const LocalModel& model, std::string_view sha) const { writeAtomically(marker(model), sha); }

std::optional<std::string> ModelStore::readMarker(const LocalModel& model) const {
    auto read = tavik::platform::readBoundedFile(marker(model), TavikServices::kLargestRefFile);
    // Whatever else the read returns becomes nullopt, which removeModel treats as not owned.
    if (auto* text = std::get_if<std::string>(&read)) return std::move(*text);
    return std::nullopt;
}

std::string encodeManifest(const ModelInstallation::Manifest& manifest) {
    std::string out = "{\"repository\":";
    appendQuoted(out, manifest.repository);
    out += ",\"sha\":";
    appendQuoted(out, manifest.sha);
    out += ",\"files\":[";
    bool first = true;
    for (const auto& file : manifest.files) {
        if (!first) out += ',';
        first = false;
        out += "{\"path\":";
        appendQuoted(out, file.path);
        // A 64-bit number takes at most 20 characters with its sign. to_chars adds no terminator,
        // so the text is appended up to `end`.
        char number[24];
        auto end = std::to_chars(number, number + sizeof number, file.size).ptr;
        out += ",\"size\":";
        out.append(number, end);
        out += ",\"hash\":";
        appendQuoted(out, file.hash);
        out += file.sha256 ? ",\"sha256\":true}" : ",\"sha256\":false}";
    }
    return out + "]}";
}

// Checks shape and types; obtainManifest calls validate afterwards to compare the content with the
// model.
ModelInstallation::Manifest decodeManifest(std::string_view text) {
    JSON document = JSON::parse(text);
    if (!document.asObject()) throw JsonError("manifest is not an object");
    ModelInstallation::Manifest manifest{textOf(document.at("repository")), textOf(document.at("sha")), {}};
    const JSON::Array* files = document.at("files").asArray();
    if (!files) throw JsonError("\"files\" is not an array");
    for (const JSON& entry : *files) {
        if (!entry.asObject()) throw JsonError("a file is not an object");
        const JSON& size = entry.at("size");
        std::int64_t bytes;
        // The parser may hold a number as signed or unsigned. An unsigned one is accepted up to
        // 9,223,372,036,854,775,807, since one more would not fit the signed size.
        if (const std::int64_t* i = size.asInt()) bytes = *i;
        else if (const std::uint64_t* u = size.asUint(); u && *u <= static_cast<std::uint64_t>(INT64_MAX))
            bytes = static_cast<std::int64_t>(*u);
        else throw JsonError("\"size\" is not a 64-bit integer");
        const bool* sha256 = entry.at("sha256").asBool();
        if (!sha256) throw JsonError("\"sha256\" is not a Boolean");
        manifest.files.push_back({textOf(entry.at("path")), bytes, textOf(entry.at("hash")), *sha256});
    }
    return manifest;
}

void writeAtomically(const fs::path& path, std::string_view bytes) {
    fs::create_directories(path.parent_path());
    // Placed in the target's folder because rename works only within one file system. mkostemp
    // fills in the X's, so concurrent writers get separate files.
    std::string temporary = path.string() + ".XXXXXX";
    int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
    if (fd < 0) fail("create a temporary file beside " + path.string());
    try {
        // mkostemp creates the file for its owner alone; this lets others read it.
        if (::fchmod(fd, 0644) != 0) fail("set the mode of " + temporary);
        while (!bytes.empty()) {
            ssize_t written = ::write(fd, bytes.data(), bytes.size());
            if (written < 0) {
                if (errno == EINTR) continue;
                fail("write " + temporary);
            }
            bytes.remove_prefix(static_cast<std::size_t>(written));
        }
        // Synced before the rename; otherwise a power loss could leave the final name on an empty
        // or short file.
        if (::fsync(fd) != 0) fail("sync " + temporary);
        int closed = ::close(fd);
        // Cleared before the result is tested, so that the handler below does not close the same
        // descriptor twice.
        fd = -1;
        if (closed != 0) fail("close " + temporary);
        if (::rename(temporary.c_str(), path.c_str()) != 0) fail("replace " + path.string());
    } catch (...) {
        if (fd >= 0) ::close(fd);
        ::unlink(temporary.c_str());
        throw;
    }
    // Makes the rename itself durable. If this throws, the new content is already in place under
    // its final name.
    syncFolder(path.parent_path());
}

namespace {

void syncOpened(const fs::path& path, int flags, int (*sync)(int)) {
    int fd = ::open(path.c_str(), flags | O_RDONLY | O_CLOEXEC);
    if (fd < 0) fail("open " + path.string());
    int synced = sync(fd);
    // close may change errno, so the sync's error is put back for fail to report.
    int error = errno;
    ::close(fd);
    errno = error;
    if (synced != 0) fail("sync " + path.string());
}

} // namespace

void syncFile(const fs::path& path) { syncOpened(path, 0, ::fdatasync); }

// O_DIRECTORY makes the open fail if the path is not a folder. Syncing a folder stores its
// entries, which is what makes renames and new links last.
void syncFolder(const fs::path& folder) { syncOpened(folder, O_DIRECTORY, ::fsync); }

} // namespace TavikOnDevice
