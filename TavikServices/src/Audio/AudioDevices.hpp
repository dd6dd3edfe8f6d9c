#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "audio/AudioPort.h"

namespace TavikServices {

// One audio input device as the machine reports it.
class AudioInputDevice {
public:
    std::uint32_t id() const noexcept { return id_; }
    const std::string& name() const noexcept { return name_; }
    const std::string& uid() const noexcept { return uid_; }

private:
    friend class AudioDevices;
    AudioInputDevice(std::uint32_t id, std::string name, std::string uid)
        : id_(id), name_(std::move(name)), uid_(std::move(uid)) {}
    std::uint32_t id_;
    std::string name_;
    std::string uid_;
};

// The process-wide audio port of this machine (PulseAudio).
std::shared_ptr<tavik::platform::AudioPort> defaultAudioPort();

class AudioDevices {
public:
    AudioDevices() = delete;
    // Devices with at least one input stream and a readable unique identifier, in the order the
    // port lists them. Throws "audio_devices" when the list cannot be read.
    static std::vector<AudioInputDevice> inputs(tavik::platform::AudioPort& port);
    static std::vector<AudioInputDevice> inputs() { return inputs(*defaultAudioPort()); }
};

} // namespace TavikServices
