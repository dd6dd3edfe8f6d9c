#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <vector>

#include "Async/Task.hpp"
#include "Audio/ConversionQueue.hpp"
#include "Audio/PCMConverter.hpp"
#include "Audio/RealtimeFloatRing.hpp"
#include "Mailbox/Mailbox.hpp"
#include "Records/CaptionRecords.hpp"
#include "audio/AudioPort.h"

namespace TavikServices {

// Turns device audio arriving on a real-time thread into 16 kHz mono blocks of 1,600 samples on
// one contiguous timeline, offered to a bounded mailbox. Any break of the timeline (format change,
// timestamp jump, ring overflow) ends the stream with "capture_discontinuity".
class AudioIngress : public std::enable_shared_from_this<AudioIngress> {
public:
    static constexpr std::size_t blockSamples = 1600;
    static constexpr std::ptrdiff_t drainStep = 4096;

    // Throws "capture_format" for a rate outside 8,000 to 192,000 Hz or channels outside 1 to 8.
    static std::shared_ptr<AudioIngress> make(std::int64_t channels, Mailbox<PCMBlock> blocks, double sampleRate);
    ~AudioIngress();
    AudioIngress(const AudioIngress&) = delete;
    AudioIngress& operator=(const AudioIngress&) = delete;

    // Real-time entries; never lock, allocate, block or throw.
    void receive(const tavik::platform::TapBuffer& buffer) noexcept;
    void receive(const tavik::platform::AudioBufferList& list, std::optional<std::int64_t> sampleTime) noexcept;

    // Stops taking audio, converts and offers what is held, ends the mailbox; raises the error the
    // ingress ended with, if any.
    Async<void> finish();
    // Ends the ingress with `error` (from any thread); returns at once.
    void fail(std::exception_ptr error);
    void fail(const ServiceError& error) { fail(std::make_exception_ptr(error)); }

    double rate() const noexcept { return rate_; }
    std::int64_t channels() const noexcept { return channels_; }

private:
    AudioIngress(std::int64_t channels, Mailbox<PCMBlock> blocks, double sampleRate);

    void fault(std::uint32_t code) noexcept;
    void drain();
    void emit(const PCMBuffer& buffer);
    void offerPending();
    void end(std::exception_ptr error);
    ServiceError discontinuity(std::uint32_t code) const;

    Mailbox<PCMBlock> blocks_;
    RealtimeFloatRing ring_;
    double rate_;
    std::int64_t channels_;
    std::unique_ptr<ConversionQueue> queue_;
    std::atomic<bool> accepting_{true};
    std::atomic<std::uint32_t> failure_{0};
    std::atomic<std::int32_t> callbacks_{0};
    // Real-time side only.
    std::optional<std::int64_t> expectedInput_;
    std::int64_t missingTimestamps_ = 0;
    std::atomic<std::int64_t> gapExpected_{0};
    std::atomic<std::int64_t> gapActual_{0};
    std::atomic<std::int64_t> gapFrames_{0};
    std::atomic<std::int64_t> gapMissing_{0};
    // Conversion queue only.
    PCMConverter converter_;
    std::uint64_t emitted_ = 0;
    std::vector<float> pending_;
    bool finished_ = false;
    bool ending_ = false;
    std::exception_ptr terminalError_;
    std::vector<Continuation<void>> finishWaiters_;
};

// The text of a 64-bit float in its shortest round-trip form, with a fractional part ("48000.0").
std::string formatDouble(double value);

} // namespace TavikServices
