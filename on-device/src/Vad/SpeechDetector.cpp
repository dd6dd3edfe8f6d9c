/*
 * Finds, loads and runs a voice-activity network that gives one speech probability per chunk of
 * audio. The asynchronous operations first switch to the detector's executor, so the network, the
 * stream states and the warm-up flag need no lock. prepare has to succeed before probabilities can
 * run, with warmUp as an optional step between them. Both of these reach the network through
 * evaluate. unload returns the detector to its unprepared state, and prepare can then load again.
 */
#include "Vad/SpeechDetector.hpp"

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <span>
#include <new>
#include <system_error>

#include "Foundation/ServiceError.hpp"

namespace TavikOnDevice {
namespace {

using namespace TavikServices;
using tavik::platform::VoiceActivityModel;
using tavik::platform::VoiceActivityState;
namespace fs = std::filesystem;

constexpr const char* modelFileName = "silero_vad_v5.onnx";

// Same code as modelMissing but another reason: here nothing has been loaded yet, whatever files
// exist.
ServiceError notPrepared() { return ServiceError("model_missing", "VAD was not prepared", "model_not_prepared"); }

// A missing file never comes by waiting: the error says where it comes from.
ServiceError modelMissing() {
    const char* configured = std::getenv("TAVIK_VAD_MODEL");
    // An empty variable counts as unset, as it does in shippedModel.
    if (configured && *configured)
        return ServiceError("model_missing", std::string("The voice-activity model that TAVIK_VAD_MODEL names, ") + configured +
                                                 ", is not a file: name a copy of " + modelFileName +
                                                 " there, or unset it to use the one scripts/setup fetches",
                            std::string("vad_model_missing"), ServiceError::Arguments{{"file", configured}});
    return ServiceError("model_missing", std::string("The voice-activity model ") + modelFileName +
                                             " is missing: scripts/setup fetches it, or TAVIK_VAD_MODEL names another copy",
                        std::string("vad_model_missing"), ServiceError::Arguments{{"file", modelFileName}});
}

// A file that is there but holds no network it can run: damaged, named, with the same fix.
ServiceError modelDamaged(const fs::path& file, const std::string& detail) {
    // The detail is the text of the loader's own exception.
    return ServiceError("model_incomplete",
                        "The voice-activity model " + file.string() + " is damaged (" + detail +
                            "): scripts/setup fetches it again, or TAVIK_VAD_MODEL names another copy",
                        std::string("vad_model_damaged"), ServiceError::Arguments{{"file", file.string()}});
}

} // namespace

std::shared_ptr<SpeechDetector> SpeechDetector::make(std::optional<fs::path> model,
                                                     tavik::platform::VoiceActivityLoader loader,
                                                     std::shared_ptr<SerialExecutor> executor) {
    if (!executor) executor = SerialExecutor::make();
    // The constructor is private, so make_shared cannot reach it; the shared pointer is needed for
    // shared_from_this in the operations.
    return std::shared_ptr<SpeechDetector>(new SpeechDetector(std::move(model), std::move(loader), std::move(executor)));
}

SpeechDetector::SpeechDetector(std::optional<fs::path> model, tavik::platform::VoiceActivityLoader loader,
                               std::shared_ptr<SerialExecutor> executor)
    : modelPath_(std::move(model)), loader_(std::move(loader)), executor_(std::move(executor)) {}

std::optional<fs::path> SpeechDetector::shippedModel() {
    // With an error code the file checks do not throw: a path that cannot be examined counts as
    // absent.
    std::error_code error;
    if (const char* configured = std::getenv("TAVIK_VAD_MODEL"); configured && *configured) {
        if (fs::is_regular_file(configured, error)) return fs::path(configured);
        // A configured path that is not a file ends the search instead of falling back, so a wrong
        // setting shows up as an error in prepare.
        return std::nullopt;
    }
    const fs::path program = fs::read_symlink("/proc/self/exe", error);
    if (!error) {
        // Two steps up from the program: /usr/bin/app looks in /usr/share/tavik.
        const fs::path installed = program.parent_path().parent_path() / "share/tavik" / modelFileName;
        if (fs::is_regular_file(installed, error)) return installed;
    }
#ifdef TAVIK_SOURCE_ASSETS
    const fs::path fetched = fs::path(TAVIK_SOURCE_ASSETS) / modelFileName;
    if (fs::is_regular_file(fetched, error)) return fetched;
#endif
    return std::nullopt;
}

SpeechDetector::StreamId SpeechDetector::newStream() {
    static std::atomic<StreamId> next{1};
    // Relaxed order is enough, because only the uniqueness of the number matters.
    return next.fetch_add(1, std::memory_order_relaxed);
}

Async<void> SpeechDetector::prepare() {
    auto self = shared_from_this();
    co_await switchTo(executor_);
    // Checked after the wait for the executor, so a caller cancelled meanwhile does not start a
    // load.
    checkCancellation();
    if (model_) co_return;
    if (!modelPath_ || !loader_)
        throw modelMissing();
    // Service errors keep their own code, and running out of memory says nothing about the file,
    // so both pass unchanged. Other exceptions are reported as a damaged file. The network stays
    // unset after a failure, so a later prepare tries again.
    try {
        model_ = loader_(*modelPath_);
    } catch (const ServiceError&) {
        throw;
    } catch (const std::bad_alloc&) {
        throw;
    } catch (const std::exception& error) {
        throw modelDamaged(*modelPath_, error.what());
    }
}

Async<void> SpeechDetector::warmUp() {
    auto self = shared_from_this();
    co_await switchTo(executor_);
    checkCancellation();
    if (warmed_ || !model_) co_return;
    // No stream is given, so the silent chunk leaves no state behind. The flag is set only once
    // this has succeeded.
    evaluate(std::vector<float>(VoiceActivityModel::chunk, 0.0f), std::nullopt);
    warmed_ = true;
}

// Takes the samples by value, since the caller's buffer may be gone once the coroutine resumes on
// the executor.
Async<std::vector<float>> SpeechDetector::probabilities(std::vector<float> samples, std::optional<StreamId> stream) {
    auto self = shared_from_this();
    co_await switchTo(executor_);
    co_return evaluate(samples, stream);
}

// Must run on the executor, as it reads and writes the stream states. The length is checked first,
// so a partial chunk is "invalid_audio" even without a network.
std::vector<float> SpeechDetector::evaluate(const std::vector<float>& samples, std::optional<StreamId> stream) {
    if (samples.size() % VoiceActivityModel::chunk != 0)
        throw ServiceError("invalid_audio", "Voice detection takes whole chunks of 512 samples");
    if (!model_) throw notPrepared();
    std::vector<float> out;
    if (samples.empty()) return out;
    // A working copy: a fresh state for a new stream or none, else the stored one.
    VoiceActivityState state;
    if (stream) {
        if (const auto it = streams_.find(*stream); it != streams_.end()) state = it->second;
    }
    out.reserve(samples.size() / VoiceActivityModel::chunk);
    // 1536 samples give three passes, at 0, 512 and 1024, with the same state object handed to
    // each.
    for (std::size_t at = 0; at < samples.size(); at += VoiceActivityModel::chunk) {
        checkCancellation();
        const std::span<const float, VoiceActivityModel::chunk> chunk(samples.data() + at, VoiceActivityModel::chunk);
        const float probability = model_->evaluate(chunk, state);
        if (!std::isfinite(probability))
            throw ServiceError("model_output", "The voice-activity model returned a non-finite probability");
        out.push_back(probability);
    }
    // Reached only when no chunk threw or was cancelled; otherwise the stream keeps its earlier
    // state and the same audio can be sent again.
    if (stream) streams_[*stream] = state;
    return out;
}

Async<void> SpeechDetector::forget(StreamId stream) {
    auto self = shared_from_this();
    co_await switchTo(executor_);
    // An unknown stream is no error. A forgotten one starts afresh if it is used again.
    streams_.erase(stream);
}

Async<void> SpeechDetector::unload() {
    auto self = shared_from_this();
    co_await switchTo(executor_);
    model_.reset();
    // The states came from the network just dropped, so they go with it, and the next network gets
    // its own warm-up.
    streams_.clear();
    warmed_ = false;
}

Async<bool> SpeechDetector::isLoaded() {
    auto self = shared_from_this();
    co_await switchTo(executor_);
    co_return model_ != nullptr;
}

#ifndef TAVIK_ON_DEVICE_HAS_TORCH
// prepare treats an empty loader like a missing file and throws.
tavik::platform::VoiceActivityLoader torchVoiceActivityLoader() { return {}; }
#endif

} // namespace TavikOnDevice
