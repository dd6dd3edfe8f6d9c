#pragma once

#include <exception>
#include <functional>
#include <memory>
#include <vector>

#include "Audio/PCMBuffer.hpp"

namespace TavikServices {

// The status protocol of the underlying sample-rate converter.
enum class ConverterInputStatus { haveData, noDataNow, endOfStream };
enum class ConverterOutputStatus { haveData, inputRanDry, endOfStream, error };

// Supplies input to a converter backend: fills `buffer` and answers haveData, or answers that no
// data is there now, or that the stream has ended.
using ConverterInputBlock = std::function<ConverterInputStatus(PCMBufferRef& buffer)>;

// Fills one output buffer from input pulled through the block. On a failure of its own it sets
// `error` (raised unchanged by the caller).
class ConverterBackend {
public:
    virtual ~ConverterBackend() = default;
    virtual ConverterOutputStatus convert(PCMBuffer& output, std::exception_ptr& error,
                                          const ConverterInputBlock& input) = 0;
};

// The resampler (libsoxr) with channel mixing; null when it cannot convert between the formats.
std::unique_ptr<ConverterBackend> makeSoxrBackend(const PCMFormat& input, const PCMFormat& output);

// Converts buffers of one fixed input format into one fixed output format, with a bounded number of
// converter rounds per call and an explicit end of stream. Used by one serial context at a time.
class PCMConverter {
public:
    PCMConverter(PCMFormat input, PCMFormat output);
    // With a given backend (tests); the backend is used even for equal formats when not null.
    PCMConverter(PCMFormat input, PCMFormat output, std::unique_ptr<ConverterBackend> backend);

    const PCMFormat& input() const noexcept { return input_; }
    const PCMFormat& output() const noexcept { return output_; }
    bool ended() const noexcept { return ended_; }

    // Converts `buffer` (may be null); `final` ends the stream and flushes the converter's tail.
    std::vector<PCMBufferRef> convert(const PCMBufferRef& buffer, bool final);

    // 1 to 16,000 finite samples as a canonical buffer.
    static PCMBufferRef canonicalBuffer(const std::vector<float>& samples);

private:
    PCMFormat input_;
    PCMFormat output_;
    std::unique_ptr<ConverterBackend> converter_;
    bool ended_ = false;
};

} // namespace TavikServices
