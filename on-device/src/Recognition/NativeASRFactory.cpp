/*
 * Chooses the recogniser behind a session by the backend asked for, and readies that backend
 * beforehand. For the on-device backend `prepare` readies the speech detector, loads the
 * recogniser and then checks the requested locales, while `make` only builds a session around the
 * shared models. Both hand the system backend to a factory created for that one call.
 */
#include "Recognition/NativeASRFactory.hpp"

#include <algorithm>

#include "Foundation/ServiceError.hpp"
#include "Models/LocalModel.hpp"
#include "NemotronASRConfig.hpp"
#include "Recognition/NemotronSession.hpp"

namespace TavikOnDevice {
namespace {

using TavikServices::ServiceError;
using TavikServices::RecognitionBackend;
using Priority = InferenceScheduler::Priority;

} // namespace

NativeASRFactory::NativeASRFactory(std::shared_ptr<NativeModels> models, std::int64_t chunkMilliseconds, bool twoPass,
                                   bool fastResults, std::shared_ptr<TavikServices::SystemSpeech> speech)
    : models_(std::move(models)), chunkMilliseconds_(chunkMilliseconds), twoPass_(twoPass),
      fastResults_(fastResults), speech_(std::move(speech)) {}

// Checked in `make`, not in the constructor, so a factory with another chunk length can be built
// but gives no on-device session.
bool NativeASRFactory::acceptedChunk(std::int64_t milliseconds) {
    for (const std::int64_t accepted : {80, 160, 320, 560, 1120})
        if (milliseconds == accepted) return true;
    return false;
}

Async<void> NativeASRFactory::prepare(TavikServices::RecognitionBackendName backend, std::vector<std::string> locales) {
    if (backend == RecognitionBackend::system) {
        TavikServices::SystemOnlyFactory system(false, true, speech_);
        co_await system.prepare(std::move(backend), std::move(locales));
        co_return;
    }
    if (backend != RecognitionBackend::onDevice)
        throw ServiceError("backend_unavailable", "No native adapter for " + backend.spelling(), std::nullopt,
                           ServiceError::Arguments{{"backend", backend.spelling()}});
    // The jobs below capture their own reference to the models and do not depend on this factory.
    auto models = models_;
    co_await models->speechDetector()->prepare();
    std::function<Async<void>()> load = [models]() -> Async<void> {
        models->loadModels(true, false, false);
        co_return;
    };
    // Must finish before the language check, which reads the prompt dictionary of the loaded
    // recogniser.
    co_await models->scheduler()->run<void>("load", Priority::realtime, std::move(load));
    std::function<Async<void>()> check = [models, locales = std::move(locales)]() -> Async<void> {
        const auto& asr = models->state().asr;
        if (!asr) throw ServiceError("model_missing", "Nemotron was not prepared", std::string("model_not_prepared"));
        const TavikServices::LocalModel entry = TavikServices::LocalModel::named("nemotron-3.5");
        for (const std::string& locale : locales) {
            // A locale needs both a prompt and the catalogue's support. `promptLanguage` returns
            // an unmatched locale unchanged, so the lookup then fails and the locale is refused.
            if (!asr->promptDictionary().contains(promptLanguage(asr->promptDictionary(), locale)) || !entry.supports(locale))
                throw ServiceError("asr_language", "Nemotron has no transcription-ready prompt for " + locale);
        }
        co_return;
    };
    co_await models->scheduler()->run<void>("asr-languages", Priority::realtime, std::move(check));
}

std::shared_ptr<TavikServices::ASRSession> NativeASRFactory::make(const TavikServices::ASRSpec& spec) {
    if (spec.backend == RecognitionBackend::system)
        return TavikServices::SystemOnlyFactory(false, fastResults_, speech_).make(spec);
    if (spec.backend != RecognitionBackend::onDevice || !acceptedChunk(chunkMilliseconds_))
        throw ServiceError("asr_configuration", "Nemotron chunk must be 80, 160, 320, 560, or 1120 ms");
    return NemotronSession::make(spec, models_, chunkMilliseconds_, twoPass_);
}

} // namespace TavikOnDevice
