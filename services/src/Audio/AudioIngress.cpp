/*
 * Turns device audio callbacks into blocks of converted samples for a mailbox. The callback side
 * checks layout and timing, averages the channels into a ring and signals a conversion queue,
 * whose work drains the ring through the converter. The sides meet through the ring and atomics;
 * the ending state and the list of waiters have no lock, so they must be touched only by queue
 * work, one piece at a time. A fault, a thrown error or a requested finish ends the stream once,
 * and that outcome goes to the mailbox and to whoever awaits the finish.
 */
#include "Audio/AudioIngress.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

namespace TavikServices {
namespace {

// Codes start at 1 because zero in `failure_` means that no fault has happened.
constexpr std::uint32_t faultOverflow = 1;
constexpr std::uint32_t faultFormat = 2;
constexpr std::uint32_t faultGap = 3;
constexpr std::uint32_t faultTimeOverflow = 4;

PCMFormat deviceMonoFormat(double rate) { return PCMFormat{PCMSampleFormat::float32, rate, 1, false}; }

// Returns the rate so the constructor can check it while sizing the ring: 48000 passes and gives
// 96000 samples, two seconds of mono audio.
double checkedRate(double rate, std::int64_t channels) {
    if (!std::isfinite(rate) || rate < 8000.0 || rate > 192000.0 || channels < 1 || channels > 8) {
        throw ServiceError("capture_format", "Unsupported capture sample rate or channel count");
    }
    return rate;
}

bool addOverflows(std::int64_t a, std::int64_t b, std::int64_t& out) { return __builtin_add_overflow(a, b, &out); }

} // namespace

// Keeps finite whole numbers recognisable as doubles: 48000 becomes "48000.0", while 0.5 and
// exponent forms stay as `to_chars` wrote them.
std::string formatDouble(double value) {
    char text[64];
    auto [end, ec] = std::to_chars(text, text + sizeof text, value);
    std::string result(text, end);
    if (std::isfinite(value) && result.find_first_of(".e") == std::string::npos) result += ".0";
    return result;
}

std::shared_ptr<AudioIngress> AudioIngress::make(std::int64_t channels, Mailbox<PCMBlock> blocks, double sampleRate) {
    std::shared_ptr<AudioIngress> ingress(new AudioIngress(channels, std::move(blocks), sampleRate));
    std::weak_ptr<AudioIngress> weak = ingress;
    // The ingress owns the queue that holds this handler, so a strong pointer here would form a
    // cycle and keep both alive.
    ingress->queue_->setHandler([weak] {
        if (auto self = weak.lock()) self->drain();
    });
    return ingress;
}

AudioIngress::AudioIngress(std::int64_t channels, Mailbox<PCMBlock> blocks, double sampleRate)
    : blocks_(std::move(blocks)),
      ring_(static_cast<std::ptrdiff_t>(2.0 * checkedRate(sampleRate, channels))),
      rate_(sampleRate),
      channels_(channels),
      queue_(std::make_unique<ConversionQueue>("tavik.audio-conversion")),
      converter_(deviceMonoFormat(sampleRate), canonicalFormat()) {
    pending_.reserve(blockSamples);
}

AudioIngress::~AudioIngress() { queue_->cancelSignal(); }

// The exchange succeeds only from zero, so the first fault is the one reported and later ones keep
// it. The signal makes drain() pick it up.
void AudioIngress::fault(std::uint32_t code) noexcept {
    std::uint32_t expected = 0;
    failure_.compare_exchange_strong(expected, code, std::memory_order_seq_cst);
    accepting_.store(false, std::memory_order_release);
    queue_->signal();
}

void AudioIngress::receive(const tavik::platform::TapBuffer& buffer) noexcept {
    if (buffer.format == tavik::platform::SampleFormat::float32 && buffer.sampleRate == rate_ &&
        static_cast<std::int64_t>(buffer.channels) == channels_) {
        receive(buffer.list, buffer.sampleTime);
        return;
    }
    fault(faultFormat);
}

void AudioIngress::receive(const tavik::platform::AudioBufferList& list,
                           std::optional<std::int64_t> sampleTime) noexcept {
    // Counted before `accepting_` is read: drain() puts off the final flush while any callback is
    // inside, since one that got past the check may still write to the ring.
    callbacks_.fetch_add(1, std::memory_order_seq_cst);
    if (!accepting_.load(std::memory_order_acquire)) {
        callbacks_.fetch_sub(1, std::memory_order_seq_cst);
        queue_->signal();
        return;
    }
    std::uint32_t faultCode = 0;
    std::int64_t frames = 0;
    // Layout: one interleaved buffer, or several buffers whose channels add up.
    if (list.count < 1 || list.buffers == nullptr) {
        faultCode = faultFormat;
    } else {
        const auto& first = list.buffers[0];
        const std::int64_t k = first.channels;
        if (k < 1 || first.bytes < 4 * k) {
            faultCode = faultFormat;
        } else {
            // The frame count comes from the first buffer, and each buffer must then match it
            // exactly. Two interleaved channels in 4096 bytes give 512 frames; 4100 bytes also
            // divide down to 512 but fail the size check below.
            frames = first.bytes / (4 * k);
            if (frames > ring_.capacity()) faultCode = faultFormat;
            std::int64_t total = 0;
            for (std::uint32_t b = 0; b < list.count && faultCode == 0; ++b) {
                const auto& buffer = list.buffers[b];
                if (buffer.channels < 1 || buffer.data == nullptr ||
                    static_cast<std::int64_t>(buffer.bytes) != 4 * static_cast<std::int64_t>(buffer.channels) * frames) {
                    faultCode = faultFormat;
                }
                total += buffer.channels;
            }
            if (faultCode == 0 && total != channels_) faultCode = faultFormat;
        }
    }
    // Device time: the callback starts where the last one ended, or at its own timestamp when that
    // lies within two frames of it.
    if (faultCode == 0) {
        // Without a timestamp the callback is taken to start at the expected position, if one is
        // known. The first timestamp is accepted whatever its value. Later, with 1000 expected,
        // 1002 is accepted and 480 frames move the expectation to 1482, so small drift is
        // absorbed; 1003 is a gap.
        std::optional<std::int64_t> first = expectedInput_;
        std::int64_t delta = 0;
        if (!sampleTime) {
            if (missingTimestamps_ < std::numeric_limits<std::int64_t>::max()) ++missingTimestamps_;
        } else if (!expectedInput_ || (!__builtin_sub_overflow(*sampleTime, *expectedInput_, &delta) &&
                                       delta >= -2 && delta <= 2)) {
            first = sampleTime;
            missingTimestamps_ = 0;
        } else {
            // Relaxed stores are enough here: fault() runs afterwards and publishes them through
            // `failure_`, which drain() loads with acquire before building the error text.
            gapExpected_.store(*expectedInput_, std::memory_order_relaxed);
            gapActual_.store(*sampleTime, std::memory_order_relaxed);
            gapFrames_.store(frames, std::memory_order_relaxed);
            gapMissing_.store(missingTimestamps_, std::memory_order_relaxed);
            faultCode = faultGap;
        }
        if (faultCode == 0 && first) {
            std::int64_t next = 0;
            if (addOverflows(*first, frames, next)) {
                faultCode = faultTimeOverflow;
            } else {
                expectedInput_ = next;
            }
        }
    }
    if (faultCode == 0) {
        const float scale = static_cast<float>(channels_);
        // Averages all channels of a frame, so stereo samples 0.5 and 0.25 give 0.375. Stepping by
        // the buffer's own channel count serves both interleaved and separate buffers.
        const bool written = ring_.write(frames, [&](std::ptrdiff_t i) {
            float sum = 0.0f;
            for (std::uint32_t b = 0; b < list.count; ++b) {
                const auto& buffer = list.buffers[b];
                const float* row = buffer.data + i * buffer.channels;
                for (std::uint32_t c = 0; c < buffer.channels; ++c) sum += row[c];
            }
            return sum / scale;
        });
        if (written) {
            queue_->signal();
        } else {
            faultCode = faultOverflow;
        }
    }
    // The fault is recorded before the count drops, and the signal follows the drop: a drain()
    // that saw a non-zero count has returned and needs another wake-up to finish.
    if (faultCode != 0) fault(faultCode);
    callbacks_.fetch_sub(1, std::memory_order_seq_cst);
    queue_->signal();
}

ServiceError AudioIngress::discontinuity(std::uint32_t code) const {
    std::string detail;
    std::string reason = "capture_timestamp_gap";
    switch (code) {
    case faultOverflow:
        detail = "audio ring overflow or non-finite PCM";
        reason = "capture_overflow";
        break;
    case faultFormat:
        detail = "audio format changed";
        reason = "capture_format_changed";
        break;
    case faultGap: {
        const std::int64_t expected = gapExpected_.load(std::memory_order_relaxed);
        const std::int64_t actual = gapActual_.load(std::memory_order_relaxed);
        // Converting before subtracting avoids integer overflow. Expected 48000 and actual 48480
        // at 48000 Hz give 10.0 ms.
        const double deltaMs = (static_cast<double>(actual) - static_cast<double>(expected)) * 1000.0 / rate_;
        detail = "input timestamp gap (expected=" + std::to_string(expected) + " actual=" + std::to_string(actual) +
                 " delta_ms=" + formatDouble(deltaMs) +
                 " frames=" + std::to_string(gapFrames_.load(std::memory_order_relaxed)) + " rate=" + formatDouble(rate_) +
                 " missing_timestamps=" + std::to_string(gapMissing_.load(std::memory_order_relaxed)) + ")";
        break;
    }
    case faultTimeOverflow:
        detail = "input timestamp overflow";
        break;
    default:
        detail = "input timestamp gap";
        break;
    }
    return ServiceError("capture_discontinuity", "Capture stopped: " + detail, reason);
}

// A recorded fault is checked first and ends the stream without converting what is left in the
// ring. Otherwise it reads until the ring is empty, and flushes only once finish() has set
// `ending_` and no callback is inside. Anything thrown on the way becomes the stream's error.
void AudioIngress::drain() {
    if (finished_) return;
    if (std::uint32_t code = failure_.load(std::memory_order_acquire)) {
        end(std::make_exception_ptr(discontinuity(code)));
        return;
    }
    try {
        for (;;) {
            std::vector<float> samples = ring_.read(drainStep);
            if (samples.empty()) {
                if (!ending_ || callbacks_.load(std::memory_order_acquire) != 0) return;
                // A callback may have written after the empty read above and left before the count
                // was checked, so the ring is read once more before the converter is flushed.
                samples = ring_.read(drainStep);
                if (samples.empty()) {
                    // Ending the input releases what the converter still holds; the remainder then
                    // goes out as a block that may be shorter than `blockSamples`.
                    for (auto& buffer : converter_.convert(nullptr, true)) emit(*buffer);
                    offerPending();
                    if (!finished_) end(nullptr);
                    return;
                }
            }
            auto buffer = std::make_shared<PCMBuffer>(converter_.input(), static_cast<std::uint32_t>(samples.size()));
            float* data = buffer->floatChannelData(0);
            if (data == nullptr) throw ServiceError("audio_allocation", "Cannot allocate capture conversion buffer");
            std::copy(samples.begin(), samples.end(), data);
            buffer->setFrameLength(static_cast<std::uint32_t>(samples.size()));
            for (auto& out : converter_.convert(buffer, false)) emit(*out);
        }
    } catch (...) {
        end(std::current_exception());
    }
}

// Converter output need not line up with block boundaries, so leftover samples wait in `pending_`
// for the next buffer.
void AudioIngress::emit(const PCMBuffer& buffer) {
    const float* data = buffer.floatChannelData(0);
    if (data == nullptr) throw ServiceError("audio_format", "Converted PCM is not Float32");
    for (std::uint32_t i = 0; i < buffer.frameLength(); ++i) {
        pending_.push_back(data[i]);
        if (pending_.size() == blockSamples) offerPending();
    }
}

void AudioIngress::offerPending() {
    if (pending_.empty()) return;
    const std::size_t count = pending_.size();
    try {
        // The block carries the index of its first sample: with 1000 already emitted and 160
        // pending it is marked 1000, and the next starts at 1160. The counter moves only after the
        // offer succeeds.
        blocks_.offer(PCMBlock{emitted_, pending_});
    } catch (const ServiceError& error) {
        if (error.code() == "backpressure") {
            throw ServiceError("capture_queue_full", "Converted audio queue is full", std::nullopt, error.arguments());
        }
        throw;
    }
    if (emitted_ > std::numeric_limits<std::uint64_t>::max() - count) std::abort();
    emitted_ += count;
    pending_.clear();
}

// The first call decides the outcome and later ones return at once. `finished_` is set before
// anyone is told, and the waiters are moved out first so that resumed code cannot disturb the
// loop.
void AudioIngress::end(std::exception_ptr error) {
    if (finished_) return;
    accepting_.store(false, std::memory_order_release);
    finished_ = true;
    terminalError_ = error;
    blocks_.finish(error);
    queue_->cancelSignal();
    auto waiters = std::move(finishWaiters_);
    finishWaiters_.clear();
    for (auto& waiter : waiters) {
        if (error) {
            waiter.resumeThrowing(error);
        } else {
            waiter.resume();
        }
    }
}

Async<void> AudioIngress::finish() {
    accepting_.store(false, std::memory_order_release);
    auto self = shared_from_this();
    AudioIngress* ingress = self.get(); // only trivial captures inside the awaited expression
    co_await suspendWith<void>([ingress](Continuation<void> continuation) {
        // The posted work holds a strong pointer, so the ingress outlives the wait for its turn. A
        // finish() after the end gets the stored outcome again.
        ingress->queue_->post([self = ingress->shared_from_this(), continuation] {
            if (self->finished_) {
                if (self->terminalError_) {
                    continuation.resumeThrowing(self->terminalError_);
                } else {
                    continuation.resume();
                }
                return;
            }
            // Registered before draining, because drain() may reach end() at once, and end()
            // resumes only the waiters already listed.
            self->finishWaiters_.push_back(continuation);
            self->ending_ = true;
            self->drain();
        });
    });
}

// Unlike finish(), this ends the stream without draining: samples still in the ring or in
// `pending_` are not delivered. If the stream has already ended, its first outcome stands.
void AudioIngress::fail(std::exception_ptr error) {
    accepting_.store(false, std::memory_order_release);
    auto self = shared_from_this();
    queue_->post([self, error] { self->end(error); });
}

} // namespace TavikServices
