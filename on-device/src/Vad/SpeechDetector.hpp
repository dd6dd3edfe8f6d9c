#pragma once

// The speech detector shipped with the library: the voice-activity network on the CPU, with one
// carried state per audio stream so that every session continues its own stream across calls.
// All operations run one at a time on the detector's strand; `probabilities` checks for
// cancellation between chunks and stores a stream's new state only when the whole call succeeded.

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "Async/Async.hpp"
#include "vad/VoiceActivity.h"

namespace TavikOnDevice {

using TavikServices::Async;

class SpeechDetector : public std::enable_shared_from_this<SpeechDetector> {
public:
    using StreamId = std::uint64_t;

    // `model` is the network file to load (the shipped one when none is configured).
    static std::shared_ptr<SpeechDetector> make(std::optional<std::filesystem::path> model,
                                                tavik::platform::VoiceActivityLoader loader,
                                                std::shared_ptr<TavikServices::SerialExecutor> executor = nullptr);

    // The network file that ships with the program: $TAVIK_VAD_MODEL, else
    // <prefix>/share/tavik/silero_vad_v5.onnx beside the running program, else the copy the set-up
    // fetched into the source tree; nothing when none exists.
    static std::optional<std::filesystem::path> shippedModel();
    // A stream identity no other caller of this process uses.
    static StreamId newStream();

    // Loads the network once. "model_missing" without a model file; loading errors pass through.
    Async<void> prepare();
    // Evaluates one silent chunk once per loaded network; does nothing before `prepare`.
    Async<void> warmUp();
    // One probability per 512 samples. "invalid_audio" unless the count is a multiple of 512,
    // "model_missing" before `prepare` or after `unload`, "model_output" for a non-finite result.
    Async<std::vector<float>> probabilities(std::vector<float> samples, std::optional<StreamId> stream = std::nullopt);
    Async<void> forget(StreamId stream);
    Async<void> unload();
    // Whether a network is loaded.
    Async<bool> isLoaded();

    const std::shared_ptr<TavikServices::SerialExecutor>& executor() const noexcept { return executor_; }

private:
    SpeechDetector(std::optional<std::filesystem::path> model, tavik::platform::VoiceActivityLoader loader,
                   std::shared_ptr<TavikServices::SerialExecutor> executor);
    std::vector<float> evaluate(const std::vector<float>& samples, std::optional<StreamId> stream);

    std::optional<std::filesystem::path> modelPath_;
    tavik::platform::VoiceActivityLoader loader_;
    std::shared_ptr<TavikServices::SerialExecutor> executor_;
    std::unique_ptr<tavik::platform::VoiceActivityModel> model_;
    std::map<StreamId, tavik::platform::VoiceActivityState> streams_;
    bool warmed_ = false;
};

// Loads the shipped network file with libtorch; an empty loader when the build has no libtorch.
tavik::platform::VoiceActivityLoader torchVoiceActivityLoader();

} // namespace TavikOnDevice
