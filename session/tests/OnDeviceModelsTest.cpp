/*
 * Checks that auxiliary analysis is offered only over an on-device registry, by asking the same
 * questions of models that have one and of unloaded models.
 */
#include <gtest/gtest.h>

#include "OnDeviceModels.hpp"

namespace TavikSession {
namespace {

using TavikServices::ModelRepository;

TEST(OnDeviceModels, AuxiliaryAnalysisRunsOnlyOverTheOnDeviceRegistry) {
    const ModelRepository repository("/nonexistent/hub", {}, false);
    TavikServices::NativeAuxiliary::Switches switches;
    switches.languageSelection = true;

    const auto onDevice = makeOnDeviceModels(repository, {}, 128ull << 20);
    ASSERT_NE(onDeviceRegistry(onDevice), nullptr);
    const auto factory = onDeviceAuxiliary(onDevice, switches);
    ASSERT_NE(factory, nullptr);
    EXPECT_NE(factory->make(1, 1), nullptr);

    // Same repository and budget, but no registry behind the handle, so both lookups answer null
    // instead of throwing.
    const auto unloaded = makeUnloadedNativeModels(repository, {}, 128ull << 20);
    EXPECT_EQ(onDeviceRegistry(unloaded), nullptr);
    EXPECT_EQ(onDeviceAuxiliary(unloaded, switches), nullptr);
}

} // namespace
} // namespace TavikSession
