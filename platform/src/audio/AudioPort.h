#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "observation/Observation.h"

namespace tavik::platform {

// Identifiers of audio objects (devices, taps, capture devices). 0 means "none".
using AudioObjectID = std::uint32_t;
// Status of a port call: 0 succeeds, anything else is a platform failure code.
using AudioStatus = std::int32_t;

inline constexpr AudioObjectID kAudioSystemObject = 1;
inline constexpr AudioStatus kAudioOK = 0;
// The user has not allowed this program to record ('!hog').
inline constexpr AudioStatus kAudioPermissionDenied = 0x21686F67;
inline constexpr AudioStatus kAudioUnknownObject = 0x216F626A; // '!obj'
inline constexpr AudioStatus kAudioUnsupported = -50;

// One buffer of interleaved 32-bit float samples.
struct AudioBuffer {
    std::uint32_t channels = 0;
    std::uint32_t bytes = 0;
    const float* data = nullptr;
};

// A list of buffers that together make up one callback's frames.
struct AudioBufferList {
    std::uint32_t count = 0;
    const AudioBuffer* buffers = nullptr;
};

// Device time of a callback's first frame.
struct AudioTimeStamp {
    double sampleTime = 0;
    bool sampleTimeValid = false;
};

enum class SampleFormat { float32, int16, int32, other };

// Format of audio delivered by an input engine's tap.
struct TapBuffer {
    SampleFormat format = SampleFormat::float32;
    double sampleRate = 0;
    std::uint32_t channels = 0;
    AudioBufferList list;
    std::optional<std::int64_t> sampleTime;
};

// Real-time handlers: they must not lock, allocate or block.
using TapHandler = std::function<void(const TapBuffer&)>;
using InputCallback = std::function<void(const AudioBufferList&, const AudioTimeStamp&)>;

struct InputFormat {
    double sampleRate = 0;
    std::uint32_t channels = 0;
};

// An audio engine with one input node (the microphone path).
class AudioInputEngine {
public:
    virtual ~AudioInputEngine() = default;
    // Whether the input node has a unit whose device can be chosen.
    virtual bool hasInputUnit() const = 0;
    // Routes the given input device into the engine.
    virtual AudioStatus selectDevice(AudioObjectID device) = 0;
    // The input node's output format for bus 0 (after a device was chosen); a failure status when the
    // sound server or the input cannot be reached.
    virtual AudioStatus inputFormat(InputFormat& format) = 0;
    virtual void installTap(std::uint32_t bufferFrames, TapHandler handler) = 0;
    virtual void removeTap() = 0;
    // Called (on any thread) when the engine's configuration changes: device lost,
    // default device switched, format changed.
    virtual void setConfigurationChangeHandler(std::function<void()> handler) = 0;
    // Starts the engine; on failure returns a non-zero status and fills `error`.
    virtual AudioStatus start(std::string& error) = 0;
    virtual void stop() = 0;
};

enum class MicrophoneAuthorization { authorized, notDetermined, denied, restricted };

// Properties that can be observed with a listener.
enum class AudioProperty {
    defaultOutputDevice, // system object
    tapFormat,           // a tap
    deviceIsAlive,       // a device
    processObjectList,   // system object
};

// Format of the audio a tap hears.
struct TapFormat {
    double sampleRate = 0;
    bool linearPCM = true;
    bool isFloat = true;
    bool bigEndian = false;
    std::uint32_t bitsPerChannel = 32;
    std::uint32_t channels = 0;
};

// What a process tap hears: with `exclusive` every process except the listed
// applications, otherwise only the listed applications.
struct TapDescription {
    std::string name;
    std::string uuid;
    bool isPrivate = true;
    bool muted = false;
    bool exclusive = true;
    bool processRestore = true;
    std::vector<std::string> applications;
};

// A private capture device that holds taps.
struct CaptureDeviceDescription {
    std::string name;
    std::string uid;
    bool isPrivate = true;
    bool stacked = false;
    bool tapAutoStart = true;
    struct Tap {
        std::string uid;
        bool drift = true;
    };
    std::vector<Tap> taps;
};

// A running application: `id` identifies it (its executable path on Linux);
// `location` is its install folder; `executable` is the program file when known.
struct RunningApplication {
    std::optional<std::string> id;
    std::optional<std::string> location;
    std::optional<std::string> executable;
};

// What one look at the process table found changed since the one before: the programs of the
// processes that started, and of those that ended.
struct ApplicationChanges {
    std::vector<RunningApplication> launched;
    std::vector<RunningApplication> terminated;
};

// A client of the sound server: the program of its process (what the per-application capture
// matches a stream against) and the name the client gives itself ("application.name").
struct SoundServerClient {
    std::string executable;
    std::string name;
    friend bool operator==(const SoundServerClient&, const SoundServerClient&) = default;
};

using ListenerID = std::uint64_t;
using IOProcID = std::uint64_t;

// The machine's audio: devices, the microphone engine, process taps and the
// running applications. Implementations are thread-safe.
class AudioPort {
public:
    virtual ~AudioPort() = default;

    // Microphone permission.
    virtual MicrophoneAuthorization microphoneAuthorization() = 0;
    // Asks the user; the completion runs once, on any thread.
    virtual void requestMicrophoneAccess(std::function<void(bool granted)> completion) = 0;

    // Device list: size in bytes (4 per identifier), then the identifiers.
    virtual AudioStatus deviceListSize(std::uint32_t& bytes) = 0;
    virtual AudioStatus readDeviceList(std::vector<AudioObjectID>& ids) = 0;
    // Per-device queries; a failure drops only that device or its name.
    virtual AudioStatus inputStreamsSize(AudioObjectID device, std::uint32_t& bytes) = 0;
    virtual std::optional<std::string> deviceName(AudioObjectID device) = 0;
    virtual std::optional<std::string> deviceUID(AudioObjectID device) = 0;

    virtual std::unique_ptr<AudioInputEngine> makeInputEngine() = 0;

    // Process taps and capture devices.
    virtual AudioStatus createProcessTap(const TapDescription& description, AudioObjectID& tap) = 0;
    virtual AudioStatus readTapFormat(AudioObjectID tap, TapFormat& format) = 0;
    virtual AudioStatus writeTapDescription(AudioObjectID tap, const TapDescription& description) = 0;
    virtual AudioStatus destroyProcessTap(AudioObjectID tap) = 0;
    virtual AudioStatus defaultOutputDevice(AudioObjectID& device) = 0;
    virtual AudioStatus createCaptureDevice(const CaptureDeviceDescription& description, AudioObjectID& device) = 0;
    virtual AudioStatus destroyCaptureDevice(AudioObjectID device) = 0;
    virtual AudioStatus createInputCallback(AudioObjectID device, InputCallback callback, IOProcID& io) = 0;
    virtual AudioStatus destroyInputCallback(AudioObjectID device, IOProcID io) = 0;
    virtual AudioStatus startDevice(AudioObjectID device, IOProcID io) = 0;
    virtual AudioStatus stopDevice(AudioObjectID device, IOProcID io) = 0;

    // Property listeners; handlers run on the port's notification thread.
    virtual AudioStatus addListener(AudioObjectID object, AudioProperty property, std::function<void()> handler,
                                    ListenerID& listener) = 0;
    virtual AudioStatus removeListener(AudioObjectID object, AudioProperty property, ListenerID listener) = 0;

    // Running applications and this program's own identifier.
    virtual std::vector<RunningApplication> runningApplications() = 0;
    virtual std::optional<std::string> ownApplicationID() = 0;
    // The sound server's clients whose process can be found here; empty when there is no server.
    virtual std::vector<SoundServerClient> soundServerClients() = 0;
    // Resolves symbolic links of a path (the path itself when it cannot be resolved).
    virtual std::string resolvePath(const std::string& path) = 0;
    // Calls the handler (on the notification thread) after every look at the process table that
    // found programs started or ended, until the observation ends.
    virtual Observation observeApplications(std::function<void(const ApplicationChanges&)> handler) = 0;
    // The same, once for every application that terminates.
    Observation observeApplicationTermination(std::function<void(const RunningApplication&)> handler) {
        return observeApplications([handler = std::move(handler)](const ApplicationChanges& changes) {
            for (const auto& gone : changes.terminated) handler(gone);
        });
    }
};

struct PulseAudioOptions {
    // The longest any call waits for the server (connecting, a query, a stream starting); a call
    // that waits longer fails.
    std::chrono::milliseconds serverTimeout{10000};
};

// The machine's audio through the PulseAudio client API (also served by PipeWire).
std::shared_ptr<AudioPort> makePulseAudioPort(PulseAudioOptions options = {});

} // namespace tavik::platform
