#pragma once

// Where an on-device model's files lie: a cache in the model hub's layout
//   <cache>/models--<owner>--<name>/refs/<ref>            the commit a ref names
//   <cache>/models--<owner>--<name>/snapshots/<commit>/   the model's files
// a list of fallback caches (the models the hub installed, the application's own), and for each
// cache whether it is the managed model store, where `<root>/installed/<model name>` names the
// installed commit.
// `resolve` only reads the file system and fails with "model_missing", "model_revision" or
// "model_incomplete" (ServiceError). Refs and markers are opened without blocking and refused
// unless they are regular files: a ref that cannot be read fails with "model_missing" naming it
// and why, a marker that cannot be read as an installation that has not completed.

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Models/LocalModel.hpp"

namespace TavikServices {

// A ref or an installed marker holds a commit identifier: a few bytes, far below this bound.
inline constexpr std::size_t kLargestRefFile = 4096;

class ModelRepository {
public:
    using Environment = std::map<std::string, std::string>;

    struct Cache {
        std::filesystem::path folder;
        bool managed = false;
        friend bool operator==(const Cache&, const Cache&) = default;
    };

    // Unmanaged fallbacks.
    ModelRepository(std::filesystem::path cache, std::vector<std::filesystem::path> fallbackCaches, bool managed);
    ModelRepository(Cache cache, std::vector<Cache> fallbackCaches);
    // The public hub cache named by HF_HUB_CACHE, else $HF_HOME/hub, else
    // $XDG_CACHE_HOME/huggingface/hub, else ~/.cache/huggingface/hub; unmanaged, followed by the
    // models the hub installed (managedCache of the same environment) and the application's own
    // cache when there is one.
    explicit ModelRepository(const Environment& environment);
    // `cache` (unmanaged) first, then the models the hub installed under `managedRoot`, then the
    // application's own cache when there is one.
    static ModelRepository withInstalledModels(std::filesystem::path cache,
                                               const std::filesystem::path& managedRoot = ModelRepository::managedRoot());

    // The process environment as a map.
    static Environment processEnvironment();
    // $XDG_DATA_HOME/Tavik/Models (else ~/.local/share/Tavik/Models), of the process or of `environment`.
    static std::filesystem::path managedRoot();
    static std::filesystem::path managedRoot(const Environment& environment);
    static std::filesystem::path managedCache() { return managedRoot() / "hub"; }
    // <prefix>/share/tavik/Models/hub beside the running program, when that folder exists.
    static std::optional<std::filesystem::path> bundledCache();
    // "models--owner--name".
    static std::string repositoryFolderName(const std::string& repository);

    // The folder holding every required file of `model`. An explicit `directory` is used alone.
    std::filesystem::path resolve(const LocalModel& model, const std::optional<std::filesystem::path>& directory = std::nullopt,
                                  const std::optional<std::string>& revision = std::nullopt) const;

    const std::filesystem::path& cache() const noexcept { return cache_; }
    const std::vector<Cache>& fallbackCaches() const noexcept { return fallbackCaches_; }
    bool managed() const noexcept { return managed_; }

    // Fails with "model_incomplete" unless every required file of `model` in `folder` is a
    // non-empty regular file (symbolic links followed).
    static void checkFiles(const std::filesystem::path& folder, const LocalModel& model);

private:
    std::filesystem::path lookup(const LocalModel& model, const std::optional<std::string>& revision) const;

    std::filesystem::path cache_;
    std::vector<Cache> fallbackCaches_;
    bool managed_ = false;
};

// A repository id: a namespace and a name joined by one "/", each made of letters, digits, "-",
// "_" and "." and neither "." nor "..". nullopt for any other text.
std::optional<std::pair<std::string, std::string>> parseRepositoryId(std::string_view text);

} // namespace TavikServices
