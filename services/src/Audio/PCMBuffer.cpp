/*
 * Allocates zeroed Float32 storage for a fixed number of frames and hands out pointers into it by
 * channel; other sample formats get no storage.
 */
#include "Audio/PCMBuffer.hpp"

namespace TavikServices {

PCMFormat canonicalFormat() { return PCMFormat{PCMSampleFormat::float32, 16000.0, 1, false}; }

PCMBuffer::PCMBuffer(PCMFormat format, std::uint32_t frameCapacity)
    : format_(format), frameCapacity_(frameCapacity) {
    if (format_.sampleFormat == PCMSampleFormat::float32) {
        samples_.assign(static_cast<std::size_t>(frameCapacity_) * format_.channels, 0.0f);
    }
}

float* PCMBuffer::floatChannelData(std::uint32_t channel) noexcept {
    if (samples_.empty() && frameCapacity_ > 0) return nullptr;
    if (format_.sampleFormat != PCMSampleFormat::float32 || channel >= format_.channels) return nullptr;
    if (format_.interleaved) return channel == 0 ? samples_.data() : nullptr;
    // Channels are spaced by capacity, not by filled length: with a capacity of 4,096, channel 1
    // starts at sample 4,096 even if only 100 frames are valid.
    return samples_.data() + static_cast<std::size_t>(channel) * frameCapacity_;
}

const float* PCMBuffer::floatChannelData(std::uint32_t channel) const noexcept {
    return const_cast<PCMBuffer*>(this)->floatChannelData(channel);
}

} // namespace TavikServices
