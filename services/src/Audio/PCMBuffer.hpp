#pragma once

#include <cstdint>
#include <memory>
#include <vector>

namespace TavikServices {

enum class PCMSampleFormat { float32, int16 };

// A fixed audio format: sample format, rate, channels and layout.
struct PCMFormat {
    PCMSampleFormat sampleFormat = PCMSampleFormat::float32;
    double sampleRate = 0;
    std::uint32_t channels = 0;
    bool interleaved = false;

    friend bool operator==(const PCMFormat&, const PCMFormat&) = default;
};

// Float32, 16,000 Hz, one channel, non-interleaved.
PCMFormat canonicalFormat();

// An audio buffer of one format with a fixed frame capacity. Float32 samples are stored per
// channel (non-interleaved) or as one interleaved run.
class PCMBuffer {
public:
    PCMBuffer(PCMFormat format, std::uint32_t frameCapacity);

    const PCMFormat& format() const noexcept { return format_; }
    std::uint32_t frameCapacity() const noexcept { return frameCapacity_; }
    std::uint32_t frameLength() const noexcept { return frameLength_; }
    void setFrameLength(std::uint32_t frames) noexcept { frameLength_ = frames < frameCapacity_ ? frames : frameCapacity_; }

    // Samples of one channel (non-interleaved), or all samples interleaved (channel 0 of an interleaved
    // buffer); null for formats that are not Float32.
    float* floatChannelData(std::uint32_t channel = 0) noexcept;
    const float* floatChannelData(std::uint32_t channel = 0) const noexcept;

private:
    PCMFormat format_;
    std::uint32_t frameCapacity_;
    std::uint32_t frameLength_ = 0;
    std::vector<float> samples_;
};

using PCMBufferRef = std::shared_ptr<PCMBuffer>;

} // namespace TavikServices
