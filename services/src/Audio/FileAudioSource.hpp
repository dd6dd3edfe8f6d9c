#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "Async/Task.hpp"
#include "Contracts/CaptureSource.hpp"
#include "Mailbox/Mailbox.hpp"
#include "Records/CaptionRecords.hpp"
#include "audio/AudioFile.h"
#include "clock/Clock.h"

namespace TavikServices {

// Plays an audio file into the system as if it were live: 16 kHz mono blocks released at the pace
// of real time on a monotonic clock. A slow consumer makes it wait instead of losing audio.
class FileAudioSource final : public CaptureSource {
public:
    struct Options {
        tavik::platform::ClockRef clock;           // the continuous clock when null
        ExecutorRef executor;                      // runs the reading task; the shared pool when null
        tavik::platform::AudioFileOpener opener;   // libsndfile when empty
    };

    explicit FileAudioSource(std::string path, Options options = {});

    const Mailbox<PCMBlock>& blocks() const noexcept override { return blocks_; }
    // Starts reading; raises only "capture_lifecycle". Errors of the file reach the consumer of the
    // blocks and the caller of stop.
    Async<void> start() override;
    // Asks the reader to stop after the buffer it is on and waits for it; raises its error. A stop
    // before any start finishes the blocks.
    Async<void> stop() override;

private:
    Mailbox<PCMBlock> blocks_{16};
    std::string path_;
    Options options_;
    std::shared_ptr<std::atomic<bool>> stopped_ = std::make_shared<std::atomic<bool>>(false);
    std::mutex mutex_;
    Task<void> task_;
};

} // namespace TavikServices
