#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <type_traits>

#include "Async/Task.hpp"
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

// Audio port calls may wait on the sound server (each wait has the port's deadline). They run on
// this pool, never on the main executor or a component's strand, so a stalled server holds up the
// caller alone.
ExecutorRef audioPortCallExecutor();

// Runs `call()` on the port-call pool; the awaiting coroutine then resumes on its own executor.
// `call` must touch only what the caller does not change meanwhile (locals, the port).
template <class F>
Async<std::invoke_result_t<F&>> callPort(F call) {
    co_await switchTo(audioPortCallExecutor());
    co_return call();
}

class AudioDevices {
public:
    AudioDevices() = delete;
    // Devices with at least one input stream and a readable unique identifier, in the order the
    // port lists them. Throws "audio_devices" when the list cannot be read.
    static std::vector<AudioInputDevice> inputs(tavik::platform::AudioPort& port);
    static std::vector<AudioInputDevice> inputs() { return inputs(*defaultAudioPort()); }
};

} // namespace TavikServices
