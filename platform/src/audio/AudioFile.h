#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace tavik::platform {

struct AudioFileInfo {
    double sampleRate = 0;
    std::uint32_t channels = 0;
    std::int64_t frames = 0; // declared length
};

// A decoded audio file read as interleaved 32-bit floats.
class AudioFileReader {
public:
    virtual ~AudioFileReader() = default;
    virtual AudioFileInfo info() const = 0;
    // Frames read so far.
    virtual std::int64_t position() const = 0;
    // Reads up to `frames` frames into `interleaved`; returns the count read,
    // or -1 with `error` filled on a read failure.
    virtual std::int64_t read(float* interleaved, std::int64_t frames, std::string& error) = 0;
};

// Opens a file for reading; returns null with `error` filled when it cannot.
using AudioFileOpener = std::function<std::unique_ptr<AudioFileReader>(const std::string& path, std::string& error)>;

// WAV, FLAC, Ogg, MP3 and the other formats of libsndfile.
std::unique_ptr<AudioFileReader> openSoundFile(const std::string& path, std::string& error);

} // namespace tavik::platform
