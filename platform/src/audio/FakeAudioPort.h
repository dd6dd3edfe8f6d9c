#pragma once

#include <map>
#include <mutex>
#include <set>

#include "audio/AudioFile.h"
#include "audio/AudioPort.h"

namespace tavik::platform {

// A scripted audio port for tests: devices, engines, taps and applications are
// whatever the test sets; audio and notifications arrive when the test sends them.
class FakeAudioPort final : public AudioPort {
public:
    struct Device {
        AudioObjectID id = 0;
        bool hasInput = true;
        std::optional<std::string> name;
        std::optional<std::string> uid;
    };

    // State of the most recent microphone engine.
    struct EngineState {
        bool hasInputUnit = true;
        AudioStatus selectStatus = kAudioOK;
        InputFormat format{48000.0, 1};
        AudioStatus formatStatus = kAudioOK; // not kAudioOK: the format cannot be read (no sound server, say)
        AudioStatus startStatus = kAudioOK;
        std::string startError = "engine start failed";
        std::optional<AudioObjectID> selected;
        std::uint32_t tapFrames = 0;
        bool tapInstalled = false;
        bool running = false;
        bool stopped = false;
        int engines = 0;
    };

    FakeAudioPort() = default;

    // --- scripting -------------------------------------------------------------
    std::mutex mutex; // guards the public fields below when tests touch them concurrently
    MicrophoneAuthorization authorization = MicrophoneAuthorization::authorized;
    std::vector<Device> devices;
    std::optional<std::uint32_t> deviceListSizeOverride;
    AudioStatus deviceListSizeStatus = kAudioOK;
    AudioStatus deviceListReadStatus = kAudioOK;
    EngineState engine;
    TapFormat tapFormat{48000.0, true, true, false, 32, 2};
    AudioObjectID defaultOutput = 40;
    // Failure status per operation name ("create_tap", "read_tap_format", "default_output",
    // "create_capture_device", "create_callback", "add_listener", "start_device", "stop_device",
    // "destroy_callback", "destroy_capture_device", "destroy_tap", "write_tap").
    std::map<std::string, AudioStatus> failures;
    std::vector<RunningApplication> applications;
    std::vector<SoundServerClient> clients;
    std::optional<std::string> ownID = std::string("/opt/tavik/bin/tavik");
    std::map<std::string, std::string> links; // symbolic links resolved by resolvePath
    // Runs (outside the lock) when a tap is about to be created; a test may block here.
    std::function<void()> beforeCreateTap;

    // Answers a pending microphone access request.
    void answerAccess(bool granted);
    bool accessRequested();
    // Delivers a buffer to the microphone engine's tap.
    void deliverTap(const TapBuffer& buffer);
    // Posts the engine's configuration-change notification.
    void changeEngineConfiguration();
    // Runs the input callback of the running capture device.
    void deliverInput(const AudioBufferList& list, const AudioTimeStamp& time);
    // Calls every listener registered for the object and property.
    void fire(AudioObjectID object, AudioProperty property);
    // Removes the application and tells the observers it terminated.
    void terminate(const RunningApplication& application);
    // Adds the application and tells the observers it launched.
    void launch(const RunningApplication& application);

    // Inspection.
    std::vector<std::string> calls(); // operations in order, e.g. "create_tap", "destroy_tap"
    std::set<AudioObjectID> liveObjects();
    std::size_t listenerCount();
    std::size_t observerCount();
    std::optional<TapDescription> tapDescription(AudioObjectID tap);
    std::optional<CaptureDeviceDescription> captureDeviceDescription(AudioObjectID device);
    int tapWrites();

    // --- AudioPort -------------------------------------------------------------
    MicrophoneAuthorization microphoneAuthorization() override;
    void requestMicrophoneAccess(std::function<void(bool)> completion) override;
    AudioStatus deviceListSize(std::uint32_t& bytes) override;
    AudioStatus readDeviceList(std::vector<AudioObjectID>& ids) override;
    AudioStatus inputStreamsSize(AudioObjectID device, std::uint32_t& bytes) override;
    std::optional<std::string> deviceName(AudioObjectID device) override;
    std::optional<std::string> deviceUID(AudioObjectID device) override;
    std::unique_ptr<AudioInputEngine> makeInputEngine() override;
    AudioStatus createProcessTap(const TapDescription& description, AudioObjectID& tap) override;
    AudioStatus readTapFormat(AudioObjectID tap, TapFormat& format) override;
    AudioStatus writeTapDescription(AudioObjectID tap, const TapDescription& description) override;
    AudioStatus destroyProcessTap(AudioObjectID tap) override;
    AudioStatus defaultOutputDevice(AudioObjectID& device) override;
    AudioStatus createCaptureDevice(const CaptureDeviceDescription& description, AudioObjectID& device) override;
    AudioStatus destroyCaptureDevice(AudioObjectID device) override;
    AudioStatus createInputCallback(AudioObjectID device, InputCallback callback, IOProcID& io) override;
    AudioStatus destroyInputCallback(AudioObjectID device, IOProcID io) override;
    AudioStatus startDevice(AudioObjectID device, IOProcID io) override;
    AudioStatus stopDevice(AudioObjectID device, IOProcID io) override;
    AudioStatus addListener(AudioObjectID object, AudioProperty property, std::function<void()> handler,
                            ListenerID& listener) override;
    AudioStatus removeListener(AudioObjectID object, AudioProperty property, ListenerID listener) override;
    std::vector<RunningApplication> runningApplications() override;
    std::optional<std::string> ownApplicationID() override;
    std::vector<SoundServerClient> soundServerClients() override;
    std::string resolvePath(const std::string& path) override;
    // Its observation must end before the port goes.
    Observation observeApplications(std::function<void(const ApplicationChanges&)> handler) override;

private:
    friend class FakeInputEngine;
    AudioStatus failure(const std::string& operation); // records the call; caller holds the lock
    const Device* findDevice(AudioObjectID device) const; // caller holds the lock

    struct Listener {
        AudioObjectID object;
        AudioProperty property;
        std::shared_ptr<std::function<void()>> handler;
    };

    std::function<void(bool)> accessCompletion_;
    bool accessRequested_ = false;
    TapHandler tap_;
    std::function<void()> configurationHandler_;
    std::vector<std::string> calls_;
    std::map<AudioObjectID, TapDescription> taps_;
    std::map<AudioObjectID, CaptureDeviceDescription> captureDevices_;
    std::map<IOProcID, std::shared_ptr<InputCallback>> callbacks_;
    std::set<IOProcID> runningCallbacks_;
    std::map<ListenerID, Listener> listeners_;
    std::map<std::uint64_t, std::shared_ptr<std::function<void(const ApplicationChanges&)>>> observers_;
    void tellObservers(const ApplicationChanges& changes);
    AudioObjectID nextObject_ = 100;
    std::uint64_t nextID_ = 1;
    int tapWrites_ = 0;
};

// An in-memory audio file: `declaredFrames` may exceed the frames it holds.
struct FakeAudioFile {
    double sampleRate = 16000;
    std::uint32_t channels = 1;
    std::int64_t declaredFrames = 0;
    std::vector<float> interleaved;
    std::string readError; // when set, every read fails with it
};

// An opener that serves the given files by path; other paths fail with "No such file".
AudioFileOpener fakeAudioFileOpener(std::map<std::string, FakeAudioFile> files);

} // namespace tavik::platform
