/*
 * Prepares, runs and gives back the speech and language analysis of one session, on top of a model
 * registry shared with other sessions. Prepare registers the owner with the registry, then readies
 * the detector and the language identifier; identifyLanguage throws model_missing if the registry
 * holds no identifier by then. Language requests pass cheap checks on loudness and voicing before
 * the identifier is queued. Retire gives back one capability and release everything, both through
 * a separate task that shares ownership of the registry. The factory hands each session its own
 * inference object over the same registry.
 */
#include "Auxiliary/NativeAuxiliaryInference.hpp"

#include <cmath>

#include "Foundation/ServiceError.hpp"

namespace TavikOnDevice {
namespace {

using TavikServices::AuxiliaryCapability;
using TavikServices::LanguageIdentification;
using TavikServices::ServiceError;
using Priority = InferenceScheduler::Priority;

ServiceError diarizationUnavailable() {
    return ServiceError("diarization_unavailable", "Speaker separation is provided by Soniox only");
}

} // namespace

std::shared_ptr<NativeAuxiliaryInference> NativeAuxiliaryInference::make(std::shared_ptr<NativeModels> models) {
    return std::shared_ptr<NativeAuxiliaryInference>(new NativeAuxiliaryInference(std::move(models)));
}

NativeAuxiliaryInference::NativeAuxiliaryInference(std::shared_ptr<NativeModels> models)
    : models_(std::move(models)), owner_(SpeechDetector::newStream()) {}

// The owner is registered before speaker separation is refused, so a prepare that throws for that
// reason has still registered; retire and release address the same owner. Speech detection alone
// registers nothing with the registry.
Async<void> NativeAuxiliaryInference::prepare(bool diarization, bool lid, bool speechDetection) {
    auto self = shared_from_this();
    const auto& scheduler = models_->scheduler();
    if (diarization || lid) {
        // The captures of a coroutine lambda live in the function object, not in the coroutine
        // frame, so that object has to stay alive until the step has finished. The captured self
        // keeps this object alive as well.
        std::function<Async<void>()> acquire = [self, diarization, lid]() -> Async<void> {
            self->models_->registerAuxiliary(self->owner_, diarization, lid);
            co_return;
        };
        co_await scheduler->run<void>("aux-acquire", Priority::auxiliary, std::move(acquire));
    }
    if (diarization) throw diarizationUnavailable();
    // Language identification needs the detector even when speech detection is off, because
    // identifyLanguage may have to count the voiced chunks itself.
    if (lid || speechDetection) co_await models_->speechDetector()->prepare();
    if (lid) {
        std::function<Async<void>()> load = [self]() -> Async<void> {
            self->models_->loadModels(false, true, false);
            co_return;
        };
        co_await scheduler->run<void>("load", Priority::auxiliary, std::move(load));
    }
    if (speechDetection) co_await models_->speechDetector()->warmUp();
    if (lid) {
        std::function<Async<void>()> warm = [self]() -> Async<void> {
            self->models_->warmModels(false, true, false);
            co_return;
        };
        co_await scheduler->run<void>("warmup", Priority::auxiliary, std::move(warm));
    }
}

Async<std::vector<float>> NativeAuxiliaryInference::speechProbabilities(std::vector<float> samples) {
    auto self = shared_from_this();
    co_return co_await models_->speechDetector()->probabilities(std::move(samples), owner_);
}

Async<TavikServices::DiarizationResult> NativeAuxiliaryInference::diarize(std::vector<float>, std::uint64_t) {
    throw diarizationUnavailable();
    // Control does not reach this statement, but it makes the function a coroutine, so the error
    // arrives through the awaited result and not at the call.
    co_return TavikServices::DiarizationResult{};
}

Async<LanguageIdentification> NativeAuxiliaryInference::identifyLanguage(std::vector<float> samples, std::uint64_t speech,
                                                                        bool detectSpeech) {
    auto self = shared_from_this();
    const std::size_t n = samples.size();
    double squares = 0;
    for (const float s : samples) squares += static_cast<double>(s) * static_cast<double>(s);
    // The empty case is tested first, which avoids dividing by zero. The negated comparison also
    // turns away a NaN level, which a plain "less than" would let through. A constant signal of
    // 0.002 has a root mean square of 0.002, below the gate, and gets a default result without the
    // caller's speech count.
    if (n == 0 || !(std::sqrt(squares / static_cast<double>(n)) >= loudnessGate)) co_return LanguageIdentification{};

    std::uint64_t voiced = speech;
    if (detectSpeech) {
        // The detector gets whole chunks of 512 only, so up to 511 samples at the end are not
        // judged, though they still count in n below. No owner is passed here, unlike in
        // speechProbabilities, which names this object's stream.
        std::vector<float> chunks(samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(n - n % 512));
        const auto probabilities = co_await models_->speechDetector()->probabilities(std::move(chunks), std::nullopt);
        std::uint64_t v = 0;
        for (const float p : probabilities) v += p >= 0.5f ? 1 : 0;
        voiced = v * 512;
        // Besides the minimum, at least half of all samples must be voiced: v * 1024 is twice v *
        // 512. For n = 48000, 47 voiced chunks pass (48128) and 46 do not (47104). A refusal still
        // reports the voiced count, with no language.
        if (!(v >= minimumVoicedChunks && v * 1024 >= n)) co_return LanguageIdentification{{}, voiced};
    } else if (!(speech >= minimumVoicedSamples && 2 * speech >= n)) {
        co_return LanguageIdentification{{}, speech};
    }

    std::function<Async<LanguageIdentification>()> identify = [self, samples = std::move(samples), voiced]() -> Async<LanguageIdentification> {
        // The identifier is looked up when the step runs, not when it is queued, so a change to
        // the registry in between is noticed.
        const auto& lid = self->models_->state().lid;
        if (!lid) throw ServiceError("model_missing", "LID was not prepared", std::string("model_not_prepared"));
        co_return LanguageIdentification{lid->identify(samples), voiced};
    };
    co_return co_await models_->scheduler()->run<LanguageIdentification>("lid", Priority::auxiliary, std::move(identify));
}

// The spawned task captures the registry and the body by value and never this object, so it can
// finish after the object is gone. A caller that is not cancelled waits for the end and receives
// any error from the body.
Async<void> NativeAuxiliaryInference::detached(std::string label, std::function<void(NativeModels&)> body) {
    auto models = models_;
    const auto executor = co_await TavikServices::currentExecutor();
    auto task = TavikServices::spawn(executor, [models, label = std::move(label), body = std::move(body)]() -> Async<void> {
        std::function<Async<void>()> operation = [models, body]() -> Async<void> {
            body(*models);
            co_return;
        };
        co_await models->scheduler()->run<void>(label, Priority::auxiliary, std::move(operation));
    });
    co_await task.value();
}

Async<void> NativeAuxiliaryInference::retire(AuxiliaryCapability capability) {
    auto self = shared_from_this();
    const AuxiliaryOwner owner = owner_;
    std::function<void(NativeModels&)> body = [owner, capability](NativeModels& models) {
        models.releaseAuxiliary(owner, capability);
        models.clearCache();
    };
    co_await detached("aux-retire", std::move(body));
}

Async<void> NativeAuxiliaryInference::release() {
    auto self = shared_from_this();
    co_await models_->speechDetector()->forget(owner_);
    const AuxiliaryOwner owner = owner_;
    std::function<void(NativeModels&)> body = [owner](NativeModels& models) {
        // The cache is cleared only if releaseAuxiliary returns true, whereas retire clears it
        // each time.
        if (models.releaseAuxiliary(owner, std::nullopt)) models.clearCache();
    };
    co_await detached("aux-release", std::move(body));
}

NativeAuxiliaryFactory::NativeAuxiliaryFactory(std::shared_ptr<NativeModels> models, bool diarization, bool lid,
                                               bool languageSelection, bool debug, bool speechDetection, bool realtime)
    : models_(std::move(models)),
      switches_{diarization, lid, languageSelection, debug, speechDetection || lid || languageSelection, realtime} {}

// Each call creates a new inference object and thus a new owner and detector stream. Both
// arguments are ignored.
std::shared_ptr<TavikServices::AuxiliarySession> NativeAuxiliaryFactory::make(std::uint32_t, std::uint64_t) {
    return TavikServices::NativeAuxiliary::make(NativeAuxiliaryInference::make(models_), switches_);
}

} // namespace TavikOnDevice
