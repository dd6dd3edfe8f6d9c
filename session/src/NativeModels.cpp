/*
 * Supplies a registry that has no models: asking it to load one fails, while its other operations
 * finish at once and change nothing.
 */
#include "NativeModels.hpp"

#include "Foundation/ServiceError.hpp"

namespace TavikSession {

namespace {

using TavikServices::Async;
using TavikServices::ServiceError;

class UnloadedNativeModels final : public NativeModels {
public:
    bool hasCachedSpeechDetector() const override { return false; }

    // Diarization is tested first, so a selection with both asr and diarization reports
    // "diarization_unavailable". An empty selection succeeds, which lets a session that loads
    // nothing pass through the same steps.
    Async<void> prepare(ModelSelection models, ModelPriority) override {
        if (models.diarization)
            throw ServiceError("diarization_unavailable", "Speaker diarization is not available on this device");
        if (models.asr || models.lid || models.translation || models.vad)
            throw ServiceError("model_unavailable", "On-device models are not available in this build");
        co_return;
    }
    Async<void> retainModels(ModelSelection) override { co_return; }
    Async<void> warmup(ModelSelection, ModelPriority) override { co_return; }
    Async<void> trimCache() override { co_return; }
    Async<std::string> memorySummary() override { co_return std::string("no on-device models loaded"); }
};

} // namespace

// The arguments are ignored; they are there so the signature fits NativeModelsMaker.
NativeModelsRef makeUnloadedNativeModels(const TavikServices::ModelRepository&,
                                         std::map<std::string, std::filesystem::path>, std::uint64_t) {
    return std::make_shared<UnloadedNativeModels>();
}

} // namespace TavikSession
