/*
 * Converts Float32 audio between rates, channel counts and layouts, with the backend pulling its
 * input through a callback. PCMConverter::convert wraps one buffer in such a callback and calls
 * the backend until it reports that the input ran dry or ended. The soxr backend mixes channels
 * first, resamples the interleaved result and then writes it in the output layout. The resampler
 * keeps history between calls, so buffers have to arrive in stream order. A final call flushes
 * that history and closes the converter.
 */
#include "Audio/PCMConverter.hpp"

#include <soxr.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <mutex>

#include "Foundation/ServiceError.hpp"

namespace TavikServices {
namespace {

bool supported(const PCMFormat& format) {
    return std::isfinite(format.sampleRate) && format.sampleRate >= 8000.0 && format.sampleRate <= 192000.0 &&
           format.channels >= 1 && format.channels <= 8;
}

// Mixes input channels to the output count (mean to mono, copy from mono, else channel by channel)
// and resamples with libsoxr; without a rate change only the mixing runs.
class SoxrBackend final : public ConverterBackend {
public:
    // Takes ownership of the resampler; null means that the rates are equal and frames are only
    // mixed and copied.
    SoxrBackend(const PCMFormat& input, const PCMFormat& output, soxr_t soxr)
        : input_(input), output_(output), soxr_(soxr) {}
    ~SoxrBackend() override {
        if (soxr_ != nullptr) soxr_delete(soxr_);
    }
    SoxrBackend(const SoxrBackend&) = delete;
    SoxrBackend& operator=(const SoxrBackend&) = delete;

    // Fills one output buffer. haveData means that it is full and more may follow, so the caller
    // should call again; inputRanDry and endOfStream come with a buffer that is not full, possibly
    // empty.
    ConverterOutputStatus convert(PCMBuffer& output, std::exception_ptr& error,
                                  const ConverterInputBlock& inputBlock) override {
        const std::uint32_t channels = output_.channels;
        const std::size_t capacity = output.frameCapacity();
        scratch_.resize(capacity * channels);
        std::size_t produced = 0;
        // Both flags last for this call only. The next call asks the input block again, and during
        // a long flush it hears endOfStream again and goes on flushing.
        bool dry = false;
        bool end = false;
        ConverterOutputStatus status = ConverterOutputStatus::haveData;
        for (;;) {
            // New input is requested only when the mixed frames are used up. A buffer of zero
            // frames leaves the positions equal, so the block is simply asked once more.
            if (position_ == mixedFrames_ && !dry && !end) {
                PCMBufferRef buffer;
                switch (inputBlock(buffer)) {
                case ConverterInputStatus::haveData:
                    if (buffer) mixDown(*buffer);
                    break;
                case ConverterInputStatus::noDataNow:
                    dry = true;
                    break;
                case ConverterInputStatus::endOfStream:
                    end = true;
                    break;
                }
                continue;
            }
            std::size_t done = 0;
            std::size_t made = 0;
            float* out = scratch_.data() + produced * channels;
            const std::size_t room = capacity - produced;
            soxr_error_t failure = nullptr;
            if (position_ < mixedFrames_) {
                const float* in = mixed_.data() + position_ * channels;
                const std::size_t available = mixedFrames_ - position_;
                if (soxr_ == nullptr) {
                    done = made = std::min(available, room);
                    std::copy_n(in, made * channels, out);
                } else {
                    failure = soxr_process(soxr_, in, available, &done, out, room, &made);
                }
                position_ += done;
                produced += made;
                // The resampler may take input without giving output, or the reverse, so progress
                // on either side is enough to go on.
                if (failure == nullptr && produced < capacity && (done > 0 || made > 0)) continue;
                // Without this check, a call that neither takes nor gives a frame would repeat
                // forever.
                if (failure == nullptr && done == 0 && made == 0 && produced < capacity) {
                    failure = "resampler made no progress";
                }
            } else if (end) {
                // A null input tells soxr that the stream is over, so it gives out the samples it
                // was holding back.
                if (soxr_ != nullptr) failure = soxr_process(soxr_, nullptr, 0, nullptr, out, room, &made);
                produced += made;
                // A full buffer does not show whether the tail is finished. With a capacity of
                // 4,096, a tail of exactly 4,096 frames reports haveData, and the next call
                // returns zero frames with endOfStream.
                if (failure == nullptr) status = produced == capacity ? ConverterOutputStatus::haveData
                                                                      : ConverterOutputStatus::endOfStream;
            } else { // dry: take what the resampler already holds, without flushing
                // The pointer must not be null even for zero frames: soxr reads null as the end of
                // the input, and the stream could not be continued afterwards.
                static const float none = 0.0f;
                if (soxr_ != nullptr) failure = soxr_process(soxr_, &none, 0, &done, out, room, &made);
                produced += made;
                if (failure == nullptr) status = produced == capacity ? ConverterOutputStatus::haveData
                                                                      : ConverterOutputStatus::inputRanDry;
            }
            if (failure != nullptr) {
                error = std::make_exception_ptr(ServiceError("audio_conversion", failure, std::string("resampler")));
                return ConverterOutputStatus::error;
            }
            if (produced == capacity) status = ConverterOutputStatus::haveData;
            break;
        }
        write(output, produced);
        return status;
    }

private:
    // Appends one input buffer to mixed_ at the output channel count, in interleaved order, ready
    // for the resampler.
    void mixDown(const PCMBuffer& buffer) {
        const std::uint32_t in = input_.channels;
        const std::uint32_t out = output_.channels;
        const std::size_t frames = buffer.frameLength();
        // Keep what the resampler has not taken yet.
        const std::size_t left = mixedFrames_ - position_;
        std::copy(mixed_.begin() + static_cast<std::ptrdiff_t>(position_ * out),
                  mixed_.begin() + static_cast<std::ptrdiff_t>(mixedFrames_ * out), mixed_.begin());
        mixed_.resize((left + frames) * out);
        float* dest = mixed_.data() + left * out;
        auto sample = [&](std::size_t frame, std::uint32_t channel) {
            if (buffer.format().interleaved) return buffer.floatChannelData(0)[frame * in + channel];
            return buffer.floatChannelData(channel)[frame];
        };
        for (std::size_t f = 0; f < frames; ++f) {
            // The mean keeps the mono signal within the range of its inputs: 0.2 and 0.6 give 0.4,
            // where a sum of loud channels could pass 1.0.
            if (out == 1 && in > 1) {
                float sum = 0;
                for (std::uint32_t c = 0; c < in; ++c) sum += sample(f, c);
                dest[f] = sum / static_cast<float>(in);
            } else {
                // Mono input is copied to each output channel. Otherwise channels map by index,
                // and outputs without an input stay silent: two channels into four leave the last
                // two at zero.
                for (std::uint32_t c = 0; c < out; ++c) dest[f * out + c] = in == 1 ? sample(f, 0) : c < in ? sample(f, c) : 0.0f;
            }
        }
        mixedFrames_ = left + frames;
        position_ = 0;
    }

    // Copies the interleaved scratch frames into the layout of the output. For two separate
    // channels, scratch samples 0, 2, 4 go to channel 0 and 1, 3, 5 to channel 1.
    void write(PCMBuffer& output, std::size_t frames) {
        const std::uint32_t channels = output_.channels;
        if (output_.interleaved || channels == 1) {
            std::copy_n(scratch_.data(), frames * channels, output.floatChannelData(0));
        } else {
            for (std::uint32_t c = 0; c < channels; ++c) {
                float* dest = output.floatChannelData(c);
                for (std::size_t f = 0; f < frames; ++f) dest[f] = scratch_[f * channels + c];
            }
        }
        output.setFrameLength(static_cast<std::uint32_t>(frames));
    }

    PCMFormat input_;
    PCMFormat output_;
    soxr_t soxr_;
    std::vector<float> mixed_; // interleaved at the output channel count
    // Counted in frames, as is position_, which never passes it; both are multiplied by the output
    // channel count to index mixed_.
    std::size_t mixedFrames_ = 0;
    std::size_t position_ = 0;
    std::vector<float> scratch_;
};

// The input of one conversion call, read by the backend's input block.
struct ConversionInput {
    PCMBufferRef buffer;
    bool final = false;
    std::mutex lock;
    // Set once the buffer has been handed over, so that repeated requests do not feed the same
    // audio twice.
    bool supplied = false;
};

} // namespace

// Returns null for formats other than Float32 or when soxr cannot be set up; the caller turns that
// into an error.
std::unique_ptr<ConverterBackend> makeSoxrBackend(const PCMFormat& input, const PCMFormat& output) {
    if (input.sampleFormat != PCMSampleFormat::float32 || output.sampleFormat != PCMSampleFormat::float32) {
        return nullptr;
    }
    soxr_t soxr = nullptr;
    if (input.sampleRate != output.sampleRate) {
        soxr_error_t error = nullptr;
        // Interleaved on both sides, to match mixed_ and scratch_.
        soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
        soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
        soxr = soxr_create(input.sampleRate, output.sampleRate, output.channels, &error, &io, &quality, nullptr);
        if (error != nullptr || soxr == nullptr) return nullptr;
    }
    return std::make_unique<SoxrBackend>(input, output, soxr);
}

// Both constructors check the formats here. With a null backend, convert returns its input
// unchanged.
PCMConverter::PCMConverter(PCMFormat input, PCMFormat output, std::unique_ptr<ConverterBackend> backend)
    : input_(input), output_(output), converter_(std::move(backend)) {
    if (!supported(input_) || !supported(output_)) {
        throw ServiceError("audio_format", "Unsupported converter sample rate or channel count");
    }
}

PCMConverter::PCMConverter(PCMFormat input, PCMFormat output) : PCMConverter(input, output, nullptr) {
    // The comparison includes the layout, so equal rates with different interleaving still get a
    // backend, though without a resampler.
    if (input_ == output_) return;
    converter_ = makeSoxrBackend(input_, output_);
    if (!converter_) throw ServiceError("audio_format", "Cannot convert the selected audio format");
}

std::vector<PCMBufferRef> PCMConverter::convert(const PCMBufferRef& buffer, bool final) {
    if (ended_) throw ServiceError("converter_closed", "Audio converter has already finished");
    if (buffer && !(buffer->format() == input_)) {
        throw ServiceError("audio_format_changed", "Audio device format changed; restart the source");
    }
    // Set before any conversion, so the converter stays closed even if the final call throws.
    if (final) ended_ = true;
    if (!converter_) {
        // Passes on the caller's own buffer, not a copy, so both sides share its samples.
        if (buffer) return {buffer};
        return {};
    }
    auto input = std::make_shared<ConversionInput>();
    input->buffer = buffer;
    input->final = final;

    const double frames = buffer ? static_cast<double>(buffer->frameLength()) : 0.0;
    // Room for the resampled length plus a margin for samples held from earlier calls. 48,000
    // frames from 8,000 to 16,000 Hz give 96,256, while 4,096 frames from 48,000 to 16,000 Hz give
    // 1,622, which is raised to 4,096.
    const double wanted = std::ceil(frames * output_.sampleRate / input_.sampleRate) + 256.0;
    const double capacity = std::max(wanted, 4096.0);
    // Converting a larger value to 32 bits would be undefined.
    if (!std::isfinite(capacity) || capacity > static_cast<double>(std::numeric_limits<std::uint32_t>::max())) {
        std::abort();
    }

    ConverterInputBlock block = [input](PCMBufferRef& out) {
        std::lock_guard guard(input->lock);
        // The first request gets the buffer. Later ones get endOfStream in a final call and
        // noDataNow otherwise, so one block serves all the rounds below.
        if (!input->supplied && input->buffer) {
            input->supplied = true;
            out = input->buffer;
            return ConverterInputStatus::haveData;
        }
        return input->final ? ConverterInputStatus::endOfStream : ConverterInputStatus::noDataNow;
    };

    std::vector<PCMBufferRef> result;
    // The limit ends the loop for a backend that keeps reporting full buffers.
    for (int round = 0; round < 64; ++round) {
        // Each round needs a new buffer, because the previous one may already be in the result.
        auto out = std::make_shared<PCMBuffer>(output_, static_cast<std::uint32_t>(capacity));
        if (out->floatChannelData(0) == nullptr) throw ServiceError("audio_allocation", "Cannot allocate converted audio");
        std::exception_ptr error;
        const ConverterOutputStatus status = converter_->convert(*out, error, block);
        // Checked before the status, so the backend's own error is raised instead of the general
        // one below.
        if (error) std::rethrow_exception(error);
        // Empty buffers are dropped, so the result can be empty when the resampler has taken input
        // but given nothing yet.
        if (out->frameLength() > 0) result.push_back(std::move(out));
        switch (status) {
        case ConverterOutputStatus::haveData:
            continue;
        case ConverterOutputStatus::inputRanDry:
        case ConverterOutputStatus::endOfStream:
            return result;
        case ConverterOutputStatus::error:
            throw ServiceError("audio_conversion", "Audio conversion failed");
        default:
            throw ServiceError("audio_conversion", "Unknown converter status");
        }
    }
    throw ServiceError("audio_conversion", "Audio converter did not make bounded progress");
}

// Copies samples into a new 16 kHz mono buffer. The upper limit is one second of audio; NaN and
// infinity are refused before anything is allocated.
PCMBufferRef PCMConverter::canonicalBuffer(const std::vector<float>& samples) {
    if (samples.empty() || samples.size() > 16000 ||
        !std::all_of(samples.begin(), samples.end(), [](float s) { return std::isfinite(s); })) {
        throw ServiceError("invalid_audio", "Expected 1 to 16000 finite mono samples");
    }
    auto buffer = std::make_shared<PCMBuffer>(canonicalFormat(), static_cast<std::uint32_t>(samples.size()));
    float* data = buffer->floatChannelData(0);
    if (data == nullptr) throw ServiceError("audio_allocation", "Cannot allocate input audio");
    buffer->setFrameLength(static_cast<std::uint32_t>(samples.size()));
    std::copy(samples.begin(), samples.end(), data);
    return buffer;
}

} // namespace TavikServices
