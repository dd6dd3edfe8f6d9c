#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "Models/LocalModel.hpp"

namespace TavikOnDevice {

// Which catalog models are on disk: the folder each installed one resolves to, the names the hub
// installed itself (an installed marker under the model root) and bytes on disk per model.
struct InstalledModels {
    std::map<std::string, std::filesystem::path> installed;
    std::set<std::string> owned;
    std::map<std::string, std::int64_t> sizes;

    friend bool operator==(const InstalledModels&, const InstalledModels&) = default;
};

// Looks for every model of `catalog` in the hub cache under `root` (managed), then in
// `externalCache` with the bundled cache as fallback. An empty external path means no external
// cache. Reports nothing: what cannot be resolved or read is simply absent or 0 bytes.
InstalledModels scanInstalledModels(const std::filesystem::path& root, const std::filesystem::path& externalCache,
                                    const std::vector<TavikServices::LocalModel>& catalog =
                                        TavikServices::LocalModel::catalog());

// Bytes of every entry below `folder`, each counted once by its path with links resolved; 0 for a
// folder that cannot be listed.
std::int64_t directorySize(const std::filesystem::path& folder);

} // namespace TavikOnDevice
