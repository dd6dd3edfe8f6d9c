/*
 * Finds the folder of a model that is already on disk. A lookup turns the repository into a folder
 * name, follows a ref file from the revision to a commit, and checks the required files in that
 * commit's snapshot. A managed cache first needs a marker file, which supplies the revision.
 * resolve() tries the primary cache, then each fallback in order, and reports the primary's error
 * when none has the model. Environment variables choose the primary cache and the managed root.
 */
#include "Models/ModelRepository.hpp"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <variant>

#include "Foundation/ServiceError.hpp"
#include "environment/ProcessEnvironment.h"
#include "files/BoundedFile.h"

namespace TavikServices {
namespace {

namespace fs = std::filesystem;


// The backward search stops at `begin`, so a text of nothing but white space gives an empty
// string.
std::string trimmed(const std::string& text) {
    const auto isSpace = [](unsigned char c) { return std::isspace(c) != 0; };
    auto begin = std::find_if_not(text.begin(), text.end(), isSpace);
    auto end = std::find_if_not(text.rbegin(), std::string::const_reverse_iterator(begin), isSpace).base();
    return std::string(begin, end);
}

// Also keeps separators and ".." out of the snapshot path, since the text may come from a ref
// file. Upper case passes, and the text is used as the folder name as written.
bool isCommit(const std::string& text) {
    return text.size() == 40 && std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isxdigit(c) != 0; });
}

// The revision is joined to the refs folder as a file name; a separator or ".." would lead out of
// that folder.
bool isSingleComponent(const std::string& revision) {
    return !revision.empty() && revision != "." && revision != ".." && revision.find('/') == std::string::npos &&
           revision.find('\\') == std::string::npos;
}

fs::path home() {
    const char* value = std::getenv("HOME");
    return value ? fs::path(value) : fs::path("/");
}

// A variable set to empty text gives an empty path, not nullopt. A caller that wants empty to mean
// unset has to test for it, as managedRoot does.
std::optional<fs::path> variable(const ModelRepository::Environment& environment, const char* name) {
    const auto it = environment.find(name);
    if (it == environment.end()) return std::nullopt;
    return fs::path(it->second);
}

// The process's own HOME counts only when the given environment has none, and "/" when neither
// does.
fs::path homeOf(const ModelRepository::Environment& environment) { return variable(environment, "HOME").value_or(home()); }

// The hub's installed models, then the application's own.
std::vector<ModelRepository::Cache> installedAndBundled(const fs::path& managedRoot) {
    // The flag marks the hub as managed, so lookup demands a marker there. The bundled cache has
    // false and is read without one.
    std::vector<ModelRepository::Cache> caches{{managedRoot / "hub", true}};
    if (auto bundled = ModelRepository::bundledCache()) caches.push_back({*bundled, false});
    return caches;
}

} // namespace

// Fallbacks given as bare paths are never managed, whatever `managed` says about the primary
// cache.
ModelRepository::ModelRepository(fs::path cache, std::vector<fs::path> fallbackCaches, bool managed)
    : cache_(std::move(cache)), managed_(managed) {
    for (auto& folder : fallbackCaches) fallbackCaches_.push_back({std::move(folder), false});
}

// Each fallback keeps its own managed flag, which resolve() needs when it opens that fallback.
ModelRepository::ModelRepository(Cache cache, std::vector<Cache> fallbackCaches)
    : cache_(std::move(cache.folder)), fallbackCaches_(std::move(fallbackCaches)), managed_(cache.managed) {}

ModelRepository ModelRepository::withInstalledModels(fs::path cache, const fs::path& managedRoot) {
    return ModelRepository(Cache{std::move(cache), false}, installedAndBundled(managedRoot));
}

ModelRepository::ModelRepository(const Environment& environment) {
    fs::path hubHome;
    if (auto value = variable(environment, "HF_HOME")) {
        hubHome = *value;
    } else if (auto xdg = variable(environment, "XDG_CACHE_HOME")) {
        hubHome = *xdg / "huggingface";
    } else {
        hubHome = homeOf(environment) / ".cache/huggingface";
    }
    // HF_HUB_CACHE is the hub folder itself, so nothing is appended, while the other variables
    // name a parent. With HF_HOME=/data the cache is /data/hub; with only HOME=/home/u it is
    // /home/u/.cache/huggingface/hub.
    cache_ = variable(environment, "HF_HUB_CACHE").value_or(hubHome / "hub");
    fallbackCaches_ = installedAndBundled(managedRoot(environment));
}

ModelRepository::Environment ModelRepository::processEnvironment() { return tavik::platform::processEnvironment(); }

fs::path ModelRepository::managedRoot() { return managedRoot(processEnvironment()); }

fs::path ModelRepository::managedRoot(const Environment& environment) {
    const auto data = variable(environment, "XDG_DATA_HOME");
    // An empty XDG_DATA_HOME counts as unset; used as it is, it would make the root relative to
    // the working directory.
    const fs::path base = data && !data->empty() ? *data : homeOf(environment) / ".local/share";
    return base / "Tavik/Models";
}

std::optional<fs::path> ModelRepository::bundledCache() {
    std::error_code error;
    const fs::path program = fs::read_symlink("/proc/self/exe", error);
    if (error) return std::nullopt;
    // Two steps up from the executable: <prefix>/bin/program leads to
    // <prefix>/share/tavik/Models/hub, so the models are found wherever the prefix lies.
    const fs::path folder = program.parent_path().parent_path() / "share/tavik/Models/hub";
    if (!fs::is_directory(folder, error)) return std::nullopt;
    return folder;
}

// Gives the folder name used in the hub's cache layout: "owner/name" becomes
// "models--owner--name".
std::string ModelRepository::repositoryFolderName(const std::string& repository) {
    std::string name = "models--";
    for (char c : repository) {
        if (c == '/') {
            name += "--";
        } else {
            name += c;
        }
    }
    return name;
}

// Stops at the first unusable file, so the error names one file even when several are missing.
void ModelRepository::checkFiles(const fs::path& folder, const LocalModel& model) {
    for (const auto& file : model.requiredFiles()) {
        const fs::path location = folder / file;
        const auto incomplete = [&](const std::string& message) {
            return ServiceError("model_incomplete", message, std::nullopt,
                                ServiceError::Arguments{{"model", model.name()}, {"file", file}, {"directory", folder.string()}});
        };
        // Links followed. A file whose kind cannot be learnt (a folder this user may not enter, a
        // link that cannot be followed) is left to its reader, which says why it cannot be read.
        std::error_code error;
        const fs::path resolved = fs::weakly_canonical(location, error);
        // When resolving failed, `resolved` is no use and the original path is asked instead. The
        // choice is made before status() overwrites `error`.
        const fs::file_type type = fs::status(error ? location : resolved, error).type();
        if (type == fs::file_type::none) continue;
        // If the size cannot be read, file_size returns the largest value rather than 0, so the
        // file is not reported as empty.
        if (type == fs::file_type::not_found || (type == fs::file_type::regular && fs::file_size(resolved, error) == 0))
            throw incomplete("Missing or empty " + file + " for " + model.name() + " in " + folder.string());
        if (type != fs::file_type::regular) {
            // Opened without blocking, only to say what it is.
            const auto opened = tavik::platform::openRegularFile(resolved);
            const auto* refusal = std::get_if<tavik::platform::BoundedReadRefusal>(&opened);
            throw incomplete(file + " for " + model.name() + " in " + folder.string() + " cannot be used: " +
                             (refusal ? refusal->reason : std::string("the file is not a regular file")));
        }
    }
}

fs::path ModelRepository::lookup(const LocalModel& model, const std::optional<std::string>& revisionArgument) const {
    std::string revision = revisionArgument.value_or(model.revision);
    if (managed_) {
        // The marker lies beside the cache folder: for <root>/hub it is <root>/installed/<name>.
        const auto read = tavik::platform::readBoundedFile(cache_.parent_path() / "installed" / model.name(), kLargestRefFile);
        const std::string* marker = std::get_if<std::string>(&read);
        // A model at "main" takes whichever revision the marker names; any other model revision
        // must equal it. A revision argument must match as well. The comparison is exact, with no
        // trimming.
        const bool accepted = marker && (model.revision == "main" || model.revision == *marker) &&
                              (!revisionArgument || *revisionArgument == *marker);
        if (!accepted) throw ServiceError("model_missing", "Model installation has not completed");
        revision = *marker;
    }
    // Comes after the managed step so that text read from a marker is tested too.
    if (!isSingleComponent(revision))
        throw ServiceError("model_revision", "Expected a revision name or commit ID without path components");
    const fs::path repositoryFolder = cache_ / repositoryFolderName(model.repository());
    const fs::path ref = repositoryFolder / "refs" / revision;
    // Without a ref file the revision stands for itself: a full commit ID goes on to its snapshot,
    // while a name such as "main" fails the commit test below.
    std::string commit = revision;
    // A ref this user may not reach is there but unreadable: the read says why.
    std::error_code error;
    if (fs::status(ref, error).type() != fs::file_type::not_found) {
        const auto read = tavik::platform::readBoundedFile(ref, kLargestRefFile);
        if (const auto* refusal = std::get_if<tavik::platform::BoundedReadRefusal>(&read))
            throw ServiceError("model_missing", "The ref " + ref.string() + " cannot be read: " + refusal->reason, std::nullopt,
                               ServiceError::Arguments{{"model", model.repository()}, {"revision", revision}, {"file", ref.string()}});
        // A line break at the end of the ref file would otherwise fail the 40-character test.
        commit = trimmed(std::get<std::string>(read));
    }
    if (!isCommit(commit)) {
        throw ServiceError("model_missing",
                           "No cached revision " + revision + " for " + model.repository() + "; supply a local model directory",
                           std::nullopt, ServiceError::Arguments{{"model", model.repository()}, {"revision", revision}});
    }
    const fs::path snapshot = repositoryFolder / "snapshots" / commit;
    checkFiles(snapshot, model);
    return snapshot;
}

fs::path ModelRepository::resolve(const LocalModel& model, const std::optional<fs::path>& directory,
                                  const std::optional<std::string>& revision) const {
    // A given directory is the only place looked at: the revision is ignored, and a bad file there
    // throws without trying the caches. lexically_normal only tidies the text of the path and
    // follows no links.
    if (directory) {
        checkFiles(*directory, model);
        return directory->lexically_normal();
    }
    try {
        return lookup(model, revision);
    } catch (...) {
        // Any failure leads to the fallbacks, incomplete files included, so a damaged primary copy
        // does not hide a complete one elsewhere.
        const auto primaryError = std::current_exception();
        for (const auto& fallback : fallbackCaches_) {
            try {
                // The fallback becomes the primary cache of a temporary repository, so lookup
                // applies that cache's managed flag. Its own error is dropped and the next one is
                // tried.
                return ModelRepository(fallback, {}).lookup(model, revision);
            } catch (...) {
            }
        }
        std::rethrow_exception(primaryError);
    }
}

// Splits at the first slash. A second one ends up in the name, where the character test refuses
// it, so "a/b/c" gives nullopt, as do "a/" and "../b".
std::optional<std::pair<std::string, std::string>> parseRepositoryId(std::string_view text) {
    auto piece = [](std::string_view part) {
        if (part.empty() || part == "." || part == "..") return false;
        return std::all_of(part.begin(), part.end(), [](char c) {
            return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.';
        });
    };
    std::size_t slash = text.find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    std::string_view space = text.substr(0, slash);
    std::string_view name = text.substr(slash + 1);
    if (!piece(space) || !piece(name)) return std::nullopt;
    return std::pair{std::string(space), std::string(name)};
}

} // namespace TavikServices
