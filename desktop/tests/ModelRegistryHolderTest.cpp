/*
 * Checks that a holder keeps one model registry for as long as the cache folder stays the same,
 * and makes another after the folder changes or after a release. The factory passed in records
 * each build, so the test can count builds as well as compare the registries.
 */
#include <gtest/gtest.h>

#include "run/ModelRegistryHolder.hpp"

using namespace TavikDesktop;

TEST(ModelRegistryHolder, ReplacesTheRegistryOnlyWhenTheFolderChanges) {
    std::vector<std::filesystem::path> caches;
    std::vector<std::uint64_t> limits;
    ModelRegistryHolder holder([&](const TavikServices::ModelRepository& repository,
                                   std::map<std::string, std::filesystem::path> folders, std::uint64_t limit) {
        // These checks sit inside the factory, so they run again for each registry built.
        EXPECT_TRUE(folders.empty());
        caches.push_back(repository.cache());
        // After the configured folder: the models the hub installed.
        EXPECT_EQ(repository.fallbackCaches().front(),
                  (TavikServices::ModelRepository::Cache{TavikServices::ModelRepository::managedCache(), true}));
        limits.push_back(limit);
        return TavikSession::makeUnloadedNativeModels(repository, folders, limit);
    });
    auto first = holder.obtain("/models/a");
    EXPECT_EQ(holder.obtain("/models/a"), first);
    auto second = holder.obtain("/models/b");
    EXPECT_NE(second, first);
    EXPECT_EQ(holder.cachePath(), "/models/b");
    EXPECT_EQ(holder.obtain("/models/b"), second);
    // Four calls to obtain led to two builds, one for each folder.
    EXPECT_EQ(caches, (std::vector<std::filesystem::path>{"/models/a", "/models/b"}));
    EXPECT_EQ(limits, (std::vector<std::uint64_t>{134'217'728, 134'217'728}));
    holder.release();
    EXPECT_FALSE(holder.models());
    EXPECT_NE(holder.obtain("/models/b"), second); // released: a new registry
}
