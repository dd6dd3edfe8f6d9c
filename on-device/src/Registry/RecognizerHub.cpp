#include "Registry/RecognizerHub.hpp"

#include "Async/Async.hpp"
#include "Download/ModelDownload.hpp"

namespace TavikOnDevice {
namespace {

namespace fs = std::filesystem;

bool holdsFileEndingIn(const fs::path& folder, const std::string& extension) {
    std::error_code error;
    for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error))
        if (it->path().extension() == "." + extension && it->is_regular_file(error)) return true;
    return false;
}

} // namespace

RecognizerHub::RecognizerHub(TavikServices::ModelRepository cache, ModelInstallation::Services services)
    : cache_(std::move(cache)), services_(std::move(services)) {}

bool RecognizerHub::acceptsRepositoryId(std::string_view text) const { return TavikServices::parseRepositoryId(text).has_value(); }

fs::path RecognizerHub::resolve(const std::string& repository, const std::string& requiredExtension,
                                const std::optional<std::string>& token) {
    const TavikServices::LocalModel model(repository, repository, {"config.json"}, "main");
    try {
        if (const fs::path cached = cache_.resolve(model); holdsFileEndingIn(cached, requiredExtension)) return cached;
    } catch (const std::exception&) {
        // Not in the cache: download it.
    }
    ModelInstallation::Services services = services_;
    services.accessToken = token;
    const TavikServices::Task<fs::path> fetching =
        TavikServices::spawn(TavikServices::SerialExecutor::make(), [model, cache = cache_, services]() {
            return ModelDownload::download(model, cache, std::nullopt, services);
        });
    return fetching.get();
}

} // namespace TavikOnDevice
