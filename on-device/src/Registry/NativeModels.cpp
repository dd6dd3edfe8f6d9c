/*
 * Holds the on-device models, loading, warming and dropping them on request. prepare loads what is
 * asked for, warmup then runs each loaded model once on dummy input, and retainModels drops what
 * is no longer wanted. These three, the cache trim and the memory summary do their work on state_
 * as jobs of the inference scheduler, while the speech detector is asked directly, before the job
 * is queued. A separate register of auxiliary users decides when the language identifier can go.
 * Failures to find or read the recogniser's files are turned into errors that tell the user how to
 * mend them.
 */
#include "Registry/NativeModels.hpp"

#include <cstdio>
#include <fstream>
#include <optional>
#include <stdexcept>

#include "ComputeThreads.hpp"
#include "Foundation/ServiceError.hpp"
#include "Models/LocalModel.hpp"
#include "NemotronASRStreamSession.hpp"

namespace TavikOnDevice {
namespace {

using TavikServices::AuxiliaryCapability;
using TavikServices::ServiceError;

constexpr const char* recognizerName = "nemotron-3.5";
constexpr const char* identifierName = "ecapa";
constexpr const char* translatorName = "hy-mt2-1.8b-8bit";
constexpr const char* detectorName = "silero-vad";

// The configured entry may be a folder, in which the model file is looked up by its fixed name, or
// the file itself. Without an entry the detector's shipped model is used.
std::optional<std::filesystem::path> detectorLocation(const std::map<std::string, std::filesystem::path>& directories) {
    const auto it = directories.find(detectorName);
    if (it == directories.end()) return SpeechDetector::shippedModel();
    if (std::filesystem::is_directory(it->second)) return it->second / "silero_vad_v5.onnx";
    return it->second;
}

// The translator is the one loader left empty here; loadModels checks for that before it calls it.
NativeModels::Loaders withDefaults(NativeModels::Loaders loaders) {
    if (!loaders.recognizer)
        loaders.recognizer = [](const std::filesystem::path& folder) {
            return TavikNemotron::NemotronASRModel::fromDirectory(folder, TavikNemotron::NemotronASRPrecision::shipped());
        };
    if (!loaders.languageModel) loaders.languageModel = unavailableSpokenLanguageModel();
    if (!loaders.voiceActivity) loaders.voiceActivity = torchVoiceActivityLoader();
    return loaders;
}

// Divides by 1048576, so 1572864 bytes with one decimal give "1.5".
std::string mebibytes(std::uint64_t bytes, int decimals) {
    char text[32];
    std::snprintf(text, sizeof text, "%.*f", decimals, static_cast<double>(bytes) / 1048576.0);
    return text;
}

// The process's resident bytes now and at most ("VmRSS", "VmHWM"); none where the system does not
// say.
struct ResidentMemory {
    std::optional<std::uint64_t> now, peak;
};

// If the status file cannot be opened, the loop body never runs and both values stay empty.
ResidentMemory residentMemory() {
    ResidentMemory memory;
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        // The number after the colon is in kibibytes; stoull skips the blanks before it and stops
        // at the unit, so "VmRSS:  2048 kB" gives 2097152 bytes.
        const auto kibibytes = [&line] { return std::stoull(line.substr(line.find(':') + 1)) * 1024; };
        if (line.starts_with("VmRSS:")) memory.now = kibibytes();
        else if (line.starts_with("VmHWM:")) memory.peak = kibibytes();
    }
    return memory;
}

} // namespace

// Returns a shared pointer because prepare, warmup and the other jobs call shared_from_this, which
// needs the object to be owned by one. A cache limit of zero is accepted.
std::shared_ptr<NativeModels> NativeModels::make(TavikServices::ModelRepository repository,
                                                 std::map<std::string, std::filesystem::path> directories, std::int64_t cacheLimit,
                                                 Loaders loaders, std::shared_ptr<InferenceScheduler> scheduler,
                                                 std::shared_ptr<SpeechDetector> detector) {
    if (cacheLimit < 0) throw std::invalid_argument("The model cache limit must not be negative");
    return std::shared_ptr<NativeModels>(new NativeModels(std::move(repository), std::move(directories), cacheLimit,
                                                          std::move(loaders), std::move(scheduler), std::move(detector)));
}

// Members are initialised in the order they are declared, not the order of this list.
// detectorLocation_ reads the `directories` parameter that directories_ moves from, so it must
// stay declared ahead of directories_.
NativeModels::NativeModels(TavikServices::ModelRepository repository, std::map<std::string, std::filesystem::path> directories,
                           std::int64_t cacheLimit, Loaders loaders, std::shared_ptr<InferenceScheduler> scheduler,
                           std::shared_ptr<SpeechDetector> detector)
    : scheduler_(scheduler ? std::move(scheduler) : InferenceScheduler::make()), detectorLocation_(detectorLocation(directories)),
      repository_(std::move(repository)), directories_(std::move(directories)), cacheLimit_(cacheLimit),
      loaders_(withDefaults(std::move(loaders))) {
    // Made in the body because it needs loaders_ with its defaults filled in. A detector passed by
    // the caller is used as it is, and the voice activity loader is then not handed on.
    detector_ = detector ? std::move(detector) : SpeechDetector::make(detectorLocation_, loaders_.voiceActivity);
    TavikNemotron::settleComputeThreads();
}

// The error_code overload makes a file system failure count as "not there" instead of throwing.
bool NativeModels::hasCachedSpeechDetector() const {
    std::error_code error;
    return detectorLocation_ && std::filesystem::exists(*detectorLocation_, error);
}

std::filesystem::path NativeModels::recognizerDirectory() const {
    try {
        return modelDirectory(recognizerName);
    } catch (const ServiceError& error) {
        // Only these two codes mean that installing the model would help, so other failures pass
        // through unchanged. The original code and message are kept inside the new error.
        if (error.code() != "model_missing" && error.code() != "model_incomplete") throw;
        const std::string title = TavikServices::LocalModel::named(recognizerName).title();
        throw ServiceError(error.code(),
                           title + " is not installed: install it on the models page (tavik-models-page). " + error.message(),
                           std::string("recogniser_model_missing"),
                           ServiceError::Arguments{{"model", recognizerName}, {"title", title}});
    }
}

// Both errors built here carry the code model_incomplete; the keys model_unreadable and
// model_damaged tell them apart. The folder is resolved outside the try block, so an error from
// recognizerDirectory is not reworded a second time.
std::shared_ptr<TavikNemotron::NemotronASRModel> NativeModels::loadRecognizer() const {
    const std::filesystem::path folder = recognizerDirectory();
    try {
        return loaders_.recognizer(folder);
    } catch (const std::exception& error) {
        const auto file = TavikNemotron::failedModelFile(error);
        // Without a file to name, the advice to delete and download again would have no ground, so
        // the error goes on as it came.
        if (!file) throw;
        const std::string title = TavikServices::LocalModel::named(recognizerName).title();
        // A file that cannot be read may be whole: what to mend is who may read it.
        if (const auto why = TavikNemotron::whyModelFileUnreadable(error))
            throw ServiceError("model_incomplete",
                               title + " cannot be read: its file " + *file + ": the file cannot be read (" + *why +
                                   "). Let your user read the model's files, or delete its folder (Show in Files on the models page, "
                                   "tavik-models-page, shows it) and download it again there.",
                               std::string("model_unreadable"),
                               ServiceError::Arguments{{"model", recognizerName}, {"title", title}, {"file", *file},
                                                       {"detail", *why}, {"directory", folder.string()}});
        // A file of the folder that does not hold what it should: the installation is damaged.
        throw ServiceError("model_incomplete",
                           title + " is damaged: its file " + *file + " cannot be used (" + error.what() +
                               "). Delete its folder (Show in Files on the models page, tavik-models-page, shows it) and download it again there.",
                           std::string("model_damaged"),
                           ServiceError::Arguments{{"model", recognizerName}, {"title", title}, {"file", *file},
                                                   {"directory", folder.string()}});
    }
}

// A folder configured under the model's name is handed to the repository along with the model;
// without one, the repository gets an empty optional.
std::filesystem::path NativeModels::modelDirectory(const std::string& name) const {
    const TavikServices::LocalModel model = TavikServices::LocalModel::named(name);
    std::optional<std::filesystem::path> explicitFolder;
    if (const auto it = directories_.find(name); it != directories_.end()) explicitFolder = it->second;
    return repository_.resolve(model, explicitFolder);
}

Async<void> NativeModels::runOnScheduler(std::string label, Priority priority, std::function<void()> body) {
    // The coroutine reads `body` from the closure object and not from its own frame, so
    // `operation` has to stay alive until the coroutine ends. That is why it is moved into the
    // scheduler's call.
    std::function<Async<void>()> operation = [body = std::move(body)]() -> Async<void> {
        body();
        co_return;
    };
    co_await scheduler_->run<void>(std::move(label), priority, std::move(operation));
}

// Models already loaded are left alone, so repeated calls are cheap. They load one after another,
// and if a later one throws, the earlier ones stay loaded. The flag is set first, so it is true
// even after a failed load.
void NativeModels::loadModels(bool asr, bool lid, bool translation) {
    state_.initializedInference = true;
    // libtorch keeps no buffer cache of its own: the limit is recorded for the summary only.
    if (asr && !state_.asr) state_.asr = loadRecognizer();
    if (lid && !state_.lid) state_.lid = std::make_shared<LanguageIdentifier>(loaders_.languageModel(modelDirectory(identifierName)));
    if (translation && !state_.translator) {
        // Without a runtime to run it, whether its files are here does not matter.
        if (!loaders_.translator) throw languageModelRuntimeMissing();
        state_.translator = loaders_.translator(modelDirectory(translatorName));
    }
}

// Skips a model that is not loaded, so loadModels has to come first. A name enters `warmed` only
// after its run succeeded, so a run that throws is tried again at the next call.
void NativeModels::warmModels(bool asr, bool lid, bool translation) {
    if (asr && state_.asr && !state_.warmed.contains("asr")) {
        // At 16 kHz this is 1.25 s, a little more than the longest chunk below: 1120 ms are 17920
        // samples.
        const std::vector<float> silence(20000, 0.0f);
        // The second length is the chunk NemotronSession uses for its second pass; each length
        // gets a stream of its own.
        for (const std::int64_t chunk : {560, 1120}) {
            auto session = state_.asr->makeStreamSession("en-US", chunk);
            session->step(silence);
            session->finish();
        }
        state_.warmed.insert("asr");
    }
    if (lid && state_.lid && !state_.warmed.contains("lid")) {
        state_.lid->identify(std::vector<float>(48000, 0.0f));
        state_.warmed.insert("lid");
    }
    if (translation && state_.translator && !state_.warmed.contains("mt")) {
        try {
            const std::vector<ChatMessage> messages = {
                {{"role", "user"},
                 {"content", "Translate the following text into Chinese. Only output the translated result:\n\nGood morning."}}};
            const auto prompt = state_.translator->applyChatTemplate(messages);
            GenerationSettings settings;
            // One token is enough: the run takes in the whole prompt and makes a single generation
            // step.
            settings.maxTokens = 1;
            auto iteration = state_.translator->iterate(prompt, settings);
            iteration->next();
        } catch (...) {
            // The throw skips the clearing at the end of the method, so it is done here before the
            // error goes on.
            clearCache();
            throw;
        }
        state_.warmed.insert("mt");
    }
    clearCache();
}

// Here true means drop, the reverse of the flags of retainModels. The warmed mark goes with the
// model, or a model loaded again later would never be warmed. Resetting gives up only this
// object's reference: a recogniser shared with someone else lives until they let go too.
void NativeModels::dropModels(bool asr, bool lid, bool translation) {
    if (asr) state_.asr.reset(), state_.warmed.erase("asr");
    if (lid) state_.lid.reset(), state_.warmed.erase("lid");
    if (translation) state_.translator.reset(), state_.warmed.erase("mt");
}

// Only counts the request, as there is no buffer cache to empty.
void NativeModels::clearCache() { ++cacheClears_; }

// Adds up the parameters of the recogniser and the translator; the language identifier and the
// detector are not part of the sum.
std::uint64_t NativeModels::activeBytes() const {
    std::uint64_t bytes = 0;
    if (state_.asr) bytes += state_.asr->parameterBytes();
    if (state_.translator) bytes += state_.translator->parameterBytes();
    return bytes;
}

// Speaker separation is refused before anything is loaded. The detector is also prepared for
// recognition and language identification, not just when `vad` is set, and it comes first, so if
// it fails no model load is queued.
Async<void> NativeModels::prepare(bool asr, bool diarization, bool lid, bool translation, bool vad, Priority priority) {
    if (diarization) throw ServiceError("diarization_unavailable", "Speaker separation is provided by Soniox only");
    if (asr || lid || vad) co_await detector_->prepare();
    if (asr || lid || translation) {
        auto self = shared_from_this();
        // Holding `self` keeps this object alive while the job waits in the queue, even if the
        // caller drops its last reference.
        std::function<void()> body = [self, asr, lid, translation] { self->loadModels(asr, lid, translation); };
        co_await runOnScheduler("load", priority, std::move(body));
    }
}

// Unlike prepare, this touches the detector only when `vad` is set. Asking for diarization alone
// is no error here: the job then warms no model and just clears the cache.
Async<void> NativeModels::warmup(bool asr, bool diarization, bool lid, bool translation, bool vad, Priority priority) {
    if (vad) co_await detector_->warmUp();
    if (asr || diarization || lid || translation) {
        auto self = shared_from_this();
        std::function<void()> body = [self, asr, lid, translation] { self->warmModels(asr, lid, translation); };
        co_await runOnScheduler("warmup", priority, std::move(body));
    }
}

Async<void> NativeModels::retainModels(bool asr, bool, bool lid, bool translation, bool vad) {
    // The same three flags make prepare load the detector, so it is unloaded only when none of
    // them is set.
    if (!asr && !lid && !vad) co_await detector_->unload();
    auto self = shared_from_this();
    std::function<void()> body = [self, asr, lid, translation] {
        // The flags name what stays, so they are inverted for dropModels.
        self->dropModels(!asr, !lid, !translation);
        if (self->state_.initializedInference) self->clearCache();
    };
    co_await runOnScheduler("retain-models", Priority::realtime, std::move(body));
}

// Retaining nothing drops all three models and unloads the detector.
Async<void> NativeModels::unload() { co_await retainModels(false, false, false, false, false); }

Async<void> NativeModels::trimCache() {
    auto self = shared_from_this();
    // The detached task runs on the caller's own executor, which has to be fetched before the task
    // is spawned.
    const auto executor = co_await TavikServices::currentExecutor();
    // Detached: a cancelled caller still gets its trim.
    auto task = TavikServices::spawn(executor, [self]() -> Async<void> {
        std::function<void()> body = [self] {
            if (self->state_.initializedInference) self->clearCache();
        };
        co_await self->runOnScheduler("trim-cache", Priority::realtime, std::move(body));
    });
    // Swallows a failed trim as well as a cancelled wait, so the caller sees neither.
    try {
        co_await task.value();
    } catch (...) {
    }
}

Async<std::string> NativeModels::memorySummary() {
    // The detector answers on its own strand before the scheduler is asked.
    const bool detectorLoaded = co_await detector_->isLoaded();
    auto self = shared_from_this();
    std::function<Async<std::string>()> operation = [self, detectorLoaded]() -> Async<std::string> {
        const ModelState& s = self->state_;
        // Only loadModels sets this flag, so a detector loaded alone still gives this answer.
        // After an unload the flag stays set, and the summary then reports zero weights and an
        // empty model list.
        if (!s.initializedInference) co_return std::string("no on-device models loaded");
        std::string names;
        // Puts a comma before each name but the first, as in "asr,voice-activity,mt".
        auto add = [&names](const char* name) { names += (names.empty() ? "" : ",") + std::string(name); };
        if (s.asr) add("asr");
        if (detectorLoaded) add("voice-activity");
        if (s.lid) add("lid");
        if (s.translator) add("mt");
        // What the weights hold, and what the whole process holds: libtorch keeps no buffer cache
        // to report, and its allocations are the process's.
        std::string summary = "weights=" + mebibytes(self->activeBytes(), 1) + "MiB";
        const ResidentMemory resident = residentMemory();
        if (resident.now) summary += " resident=" + mebibytes(*resident.now, 0) + "MiB";
        if (resident.peak) summary += " peak=" + mebibytes(*resident.peak, 0) + "MiB";
        co_return summary + " models=" + names;
    };
    co_return co_await scheduler_->run<std::string>("memory", Priority::preview, std::move(operation));
}

// Indexing creates the owner's entry when needed, so with both flags false no entry appears. The
// capabilities form a set: registering one twice counts once, and one release undoes it.
void NativeModels::registerAuxiliary(AuxiliaryOwner owner, bool diarization, bool languageDetection) {
    if (diarization) state_.auxiliaryUsers[owner].insert(AuxiliaryCapability::diarization);
    if (languageDetection) state_.auxiliaryUsers[owner].insert(AuxiliaryCapability::languageDetection);
}

// Naming a capability also marks it for eviction, which happens once no owner uses it. Without
// one, the owner leaves entirely but nothing new is marked. Say A and B both use language
// detection: A releases it by name, which marks it and returns false as B remains. B then leaves
// without naming one; the mark still stands, so the identifier is dropped and the result is true.
bool NativeModels::releaseAuxiliary(AuxiliaryOwner owner, std::optional<AuxiliaryCapability> capability) {
    auto& users = state_.auxiliaryUsers;
    if (!capability) {
        users.erase(owner);
    } else {
        if (const auto it = users.find(owner); it != users.end()) it->second.erase(*capability);
        state_.evictWhenUnused.insert(*capability);
    }
    // An owner left with no capability is removed, so the map lists only owners that still use
    // something.
    if (const auto it = users.find(owner); it != users.end() && it->second.empty()) users.erase(it);
    bool evicted = false;
    for (const AuxiliaryCapability c : {AuxiliaryCapability::diarization, AuxiliaryCapability::languageDetection}) {
        if (!state_.evictWhenUnused.contains(c)) continue;
        bool used = false;
        for (const auto& [user, capabilities] : users) used = used || capabilities.contains(c);
        if (used) continue;
        // Diarization has no model here to drop, yet clearing its mark still counts as an eviction
        // in the result.
        if (c == AuxiliaryCapability::languageDetection) dropModels(false, true, false);
        // The mark is used up, so a later registration starts afresh and is not evicted until
        // someone releases the capability by name again.
        state_.evictWhenUnused.erase(c);
        evicted = true;
    }
    return evicted;
}

} // namespace TavikOnDevice
