#include "Registry/RecognizerHub.hpp"

#include "Async/Async.hpp"
#include "Download/ModelDownload.hpp"
#include "NemotronASRModel.hpp"
#include "Records/Json.hpp"
#include "SafeTensors.hpp"
#include "files/BoundedFile.h"

namespace TavikOnDevice {
namespace {

namespace fs = std::filesystem;

// Whether a weight file's header fits the file and the configuration is whole JSON (as the loader
// reads it, NaN and Infinity included); other files hold nothing to check them by.
bool checksOut(const fs::path& file) {
    if (file.filename() == "config.json") {
        auto read = tavik::platform::readBoundedFile(file, TavikNemotron::kLargestConfigurationFile);
        if (!std::holds_alternative<std::string>(read)) return false;
        try {
            const std::string text = TavikNemotron::cleanConfigText(std::get<std::string>(read));
            return TavikServices::JSON::parse(text).asObject() != nullptr;
        } catch (const TavikServices::JsonError&) {
            return false;
        }
    }
    if (file.extension() != ".safetensors") return true;
    try {
        TavikNemotron::SafeTensorsFile::open(file);
        return true;
    } catch (const TavikNemotron::SafeTensorsError&) {
        return false;
    }
}

// Whether the cached snapshot can be used as it is: it holds a file of the required extension and
// every file it holds checks out. A file cut short or overwritten is fetched again.
bool usable(const fs::path& folder, const std::string& extension) {
    std::error_code error;
    bool found = false;
    for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
        if (!it->is_regular_file(error)) continue;
        if (!checksOut(it->path())) return false;
        found = found || it->path().extension() == "." + extension;
    }
    return found && !error;
}

} // namespace

RecognizerHub::RecognizerHub(TavikServices::ModelRepository cache, ModelInstallation::Services services)
    : cache_(std::move(cache)), services_(std::move(services)) {}

bool RecognizerHub::acceptsRepositoryId(std::string_view text) const { return TavikServices::parseRepositoryId(text).has_value(); }

fs::path RecognizerHub::resolve(const std::string& repository, const std::string& requiredExtension,
                                const std::optional<std::string>& token) {
    const TavikServices::LocalModel model(repository, repository, {"config.json"}, "main");
    try {
        if (const fs::path cached = cache_.resolve(model); usable(cached, requiredExtension)) return cached;
    } catch (const std::exception&) {
        // Not in the cache whole: download what is missing or damaged.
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
