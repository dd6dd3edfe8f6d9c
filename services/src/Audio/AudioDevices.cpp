#include "Audio/AudioDevices.hpp"

#include "Async/Executors.hpp"
#include "Foundation/ServiceError.hpp"

namespace TavikServices {

using namespace tavik::platform;

namespace {

// The process-wide audio objects, made together on first use and kept until the process ends.
// Never destroyed: ending the port-call pool would wait for the calls still waiting on a stalled
// server, up to the port's deadline, and hold the process's exit that long; the server notices the
// ended client by itself.
struct ProcessAudio {
    std::shared_ptr<AudioPort> port = makePulseAudioPort();
    ThreadPool calls{4};
    ExecutorRef callExecutor = calls.executor();

    static ProcessAudio& get() {
        static ProcessAudio* audio = new ProcessAudio;
        return *audio;
    }
};

} // namespace

std::shared_ptr<AudioPort> defaultAudioPort() { return ProcessAudio::get().port; }

ExecutorRef audioPortCallExecutor() { return ProcessAudio::get().callExecutor; }


std::vector<AudioInputDevice> AudioDevices::inputs(AudioPort& port) {
    std::uint32_t bytes = 0;
    if (port.deviceListSize(bytes) != kAudioOK || bytes > 65536) {
        throw ServiceError("audio_devices", "Cannot enumerate audio devices");
    }
    std::vector<AudioInputDevice> devices;
    if (bytes == 0) return devices;
    std::vector<AudioObjectID> ids(bytes / sizeof(AudioObjectID), 0);
    if (port.readDeviceList(ids) != kAudioOK) throw ServiceError("audio_devices", "Cannot read audio device list");
    for (AudioObjectID id : ids) {
        std::uint32_t streams = 0;
        if (port.inputStreamsSize(id, streams) != kAudioOK || streams == 0) continue;
        auto name = port.deviceName(id);
        auto uid = port.deviceUID(id);
        if (!uid) continue;
        devices.push_back(AudioInputDevice(id, name ? *name : "Audio device " + std::to_string(id), *uid));
    }
    return devices;
}

} // namespace TavikServices
