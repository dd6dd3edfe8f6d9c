#pragma once

#include <memory>
#include <optional>
#include <string>

#include "Async/Task.hpp"
#include "Contracts/CaptureSource.hpp"
#include "Audio/SystemAudioDriver.hpp"
#include "Mailbox/Mailbox.hpp"
#include "Records/CaptionRecords.hpp"
#include "audio/AudioPort.h"
#include "clock/Clock.h"

namespace TavikServices {

// Captures what the machine plays: every process except this one, or one application and its
// helpers. One start and one stop per instance; the start is bounded by 30 seconds.
class SystemAudioCapture final : public CaptureSource {
public:
    struct Options {
        std::shared_ptr<tavik::platform::AudioPort> port; // defaultAudioPort() when null
        ExecutorRef main;                                   // defaultMainExecutor() when null
        ExecutorRef driver;                                 // SystemAudioDriver::controlExecutor() when null
        ExecutorRef tasks;                                  // the shared pool when null
        tavik::platform::ClockRef clock;                    // the continuous clock when null
    };

    explicit SystemAudioCapture(std::optional<std::string> applicationExecutable, Options options = {});

    const Mailbox<PCMBlock>& blocks() const noexcept override { return blocks_; }
    Async<void> start() override;
    Async<void> stop() override;

private:
    Mailbox<PCMBlock> blocks_{32};
    Options options_;
    std::shared_ptr<SystemAudioDriver> driver_;
    bool started_ = false;
    bool ended_ = false;
    bool abandoned_ = false;
    Task<void> startupTask_; // set while the start runs
};

} // namespace TavikServices
