#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "Async/Task.hpp"
#include "Contracts/CaptureSource.hpp"
#include "Audio/AudioIngress.hpp"
#include "Mailbox/Mailbox.hpp"
#include "Records/CaptionRecords.hpp"
#include "audio/AudioPort.h"

namespace TavikServices {

// Captures a microphone (the default input or a chosen device) into 16 kHz mono blocks. One
// instance captures once; a configuration change of the device ends the stream with
// "audio_device_changed".
class MicrophoneCapture final : public CaptureSource {
public:
    struct Options {
        std::shared_ptr<tavik::platform::AudioPort> port; // defaultAudioPort() when null
        ExecutorRef main;                                   // where start and stop run
    };

    explicit MicrophoneCapture(std::optional<std::uint32_t> deviceID, Options options = {});

    const Mailbox<PCMBlock>& blocks() const noexcept override { return blocks_; }
    // Asks for permission when needed, opens the device and starts delivering audio.
    Async<void> start() override;
    // Stops the device and waits until the remaining audio is delivered; raises the error the
    // stream ended with, if any.
    Async<void> stop() override;

    // True exactly when the platform grants microphone access.
    static Async<bool> requestAccess(std::shared_ptr<tavik::platform::AudioPort> port);

private:
    void closeEngine();

    Mailbox<PCMBlock> blocks_{32};
    std::shared_ptr<tavik::platform::AudioPort> port_;
    ExecutorRef main_;
    std::shared_ptr<tavik::platform::AudioInputEngine> engine_;
    std::shared_ptr<AudioIngress> ingress_;
    bool ended_ = false;
    std::optional<std::uint32_t> deviceID_;
};

// The serial executor standing in for the main thread when none is given.
ExecutorRef defaultMainExecutor();

} // namespace TavikServices
