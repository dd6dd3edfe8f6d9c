/*
 * Asks an audio port for its device list in two steps, size first and contents second, and turns
 * devices with input streams and a UID into AudioInputDevice values. The process-wide port and the
 * executor for port calls are created on first use and shared by later callers.
 */
#include "Audio/AudioDevices.hpp"

#include "Async/Executors.hpp"
#include "Foundation/ServiceError.hpp"

namespace TavikServices {

using namespace tavik::platform;

std::shared_ptr<AudioPort> defaultAudioPort() {
    static const std::shared_ptr<AudioPort> port = makePulseAudioPort();
    return port;
}

ExecutorRef audioPortCallExecutor() {
    static ThreadPool* const pool = new ThreadPool(4); // never destroyed: calls may still run at exit
    static const ExecutorRef executor = pool->executor();
    return executor;
}

std::vector<AudioInputDevice> AudioDevices::inputs(AudioPort& port) {
    std::uint32_t bytes = 0;
    // A size above 65536 bytes counts as a failed call, which bounds the vector allocated from it.
    if (port.deviceListSize(bytes) != kAudioOK || bytes > 65536) {
        throw ServiceError("audio_devices", "Cannot enumerate audio devices");
    }
    std::vector<AudioInputDevice> devices;
    if (bytes == 0) return devices;
    std::vector<AudioObjectID> ids(bytes / sizeof(AudioObjectID), 0);
    if (port.readDeviceList(ids) != kAudioOK) throw ServiceError("audio_devices", "Cannot read audio device list");
    for (AudioObjectID id : ids) {
        std::uint32_t streams = 0;
        // A device that fails this query is left out; it does not fail the whole list.
        if (port.inputStreamsSize(id, streams) != kAudioOK || streams == 0) continue;
        auto name = port.deviceName(id);
        auto uid = port.deviceUID(id);
        if (!uid) continue;
        devices.push_back(AudioInputDevice(id, name ? *name : "Audio device " + std::to_string(id), *uid));
    }
    return devices;
}

} // namespace TavikServices
