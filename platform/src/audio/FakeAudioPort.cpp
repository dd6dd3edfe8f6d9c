/*
 * Simulates the machine's audio in memory, so a test decides what each call returns and when audio
 * or notifications arrive. Port methods work on maps and flags under one mutex; those that create
 * or destroy something also log a name, and a scripted status can make many of them fail. Input
 * engines keep no state of their own and act on the port that made them. Delivery runs the other
 * way: handlers are copied under the lock and called after it is released, on the thread of the
 * test that sends, so a handler may call the port again. The end of the code serves audio files
 * from memory in whole frames.
 */
#include "audio/FakeAudioPort.h"

#include <algorithm>
#include <cstring>

namespace tavik::platform {

// Holds nothing but a reference to its port, so the port must outlive it. Engines made by the same
// port share one EngineState, one tap handler and one configuration handler.
class FakeInputEngine final : public AudioInputEngine {
public:
    explicit FakeInputEngine(FakeAudioPort& port) : port_(port) {}

    bool hasInputUnit() const override {
        std::lock_guard lock(port_.mutex);
        return port_.engine.hasInputUnit;
    }
    AudioStatus selectDevice(AudioObjectID device) override {
        std::lock_guard lock(port_.mutex);
        port_.calls_.push_back("select_device");
        // A scripted failure leaves the previous selection in place, so a test can tell a refused
        // device from a chosen one.
        if (port_.engine.selectStatus == kAudioOK) port_.engine.selected = device;
        return port_.engine.selectStatus;
    }
    AudioStatus inputFormat(InputFormat& format) override {
        std::lock_guard lock(port_.mutex);
        // On failure the caller's format is left as it was.
        if (port_.engine.formatStatus == kAudioOK) format = port_.engine.format;
        return port_.engine.formatStatus;
    }
    void installTap(std::uint32_t bufferFrames, TapHandler handler) override {
        std::lock_guard lock(port_.mutex);
        port_.calls_.push_back("install_tap");
        port_.engine.tapFrames = bufferFrames;
        port_.engine.tapInstalled = true;
        // There is one handler slot, so a second install replaces the first handler.
        port_.tap_ = std::move(handler);
    }
    void removeTap() override {
        std::lock_guard lock(port_.mutex);
        port_.calls_.push_back("remove_tap");
        port_.engine.tapInstalled = false;
        // A deliverTap that has already copied the handler still calls it once after this returns,
        // as nothing here waits for a delivery in progress.
        port_.tap_ = nullptr;
    }
    void setConfigurationChangeHandler(std::function<void()> handler) override {
        std::lock_guard lock(port_.mutex);
        port_.configurationHandler_ = std::move(handler);
    }
    AudioStatus start(std::string& error) override {
        std::lock_guard lock(port_.mutex);
        port_.calls_.push_back("start_engine");
        // The attempt is in the call log either way, but running is set only on success and the
        // error text is written only on failure.
        if (port_.engine.startStatus != kAudioOK) {
            error = port_.engine.startError;
            return port_.engine.startStatus;
        }
        port_.engine.running = true;
        return kAudioOK;
    }
    void stop() override {
        std::lock_guard lock(port_.mutex);
        port_.calls_.push_back("stop_engine");
        port_.engine.running = false;
        // Stays set if the engine is started again, so it tells that a stop happened at some time,
        // while running tells the present state.
        port_.engine.stopped = true;
    }

private:
    FakeAudioPort& port_;
};

// Takes the completion out of the port before running it, so one request is answered at most once;
// a second answer, or one with no request pending, does nothing. accessRequested() stays true
// afterwards.
void FakeAudioPort::answerAccess(bool granted) {
    std::function<void(bool)> completion;
    {
        std::lock_guard lock(mutex);
        completion = std::move(accessCompletion_);
        // A moved-from std::function has an unspecified content, so it is emptied explicitly for
        // the test below to be reliable on the next call.
        accessCompletion_ = nullptr;
    }
    if (completion) completion(granted);
}

bool FakeAudioPort::accessRequested() {
    std::lock_guard lock(mutex);
    return accessRequested_;
}

void FakeAudioPort::deliverTap(const TapBuffer& buffer) {
    TapHandler tap;
    {
        std::lock_guard lock(mutex);
        // A copy is needed because the handler may call removeTap, which locks the same
        // non-recursive mutex and clears tap_.
        tap = tap_;
    }
    if (tap) tap(buffer);
}

void FakeAudioPort::changeEngineConfiguration() {
    std::function<void()> handler;
    {
        std::lock_guard lock(mutex);
        handler = configurationHandler_;
    }
    if (handler) handler();
}

// Reaches the callbacks that are both created and started, in the order of their ids, which is the
// order of creation. With callbacks 1 and 2 created and only 2 started, just 2 runs.
void FakeAudioPort::deliverInput(const AudioBufferList& list, const AudioTimeStamp& time) {
    std::vector<std::shared_ptr<InputCallback>> running;
    {
        std::lock_guard lock(mutex);
        for (IOProcID io : runningCallbacks_) {
            auto it = callbacks_.find(io);
            // The shared pointer keeps the callback alive if another callback, or another thread,
            // destroys it during this delivery. Ids that were started but have no callback are
            // skipped.
            if (it != callbacks_.end()) running.push_back(it->second);
        }
    }
    for (auto& callback : running)
        (*callback)(list, time);
}

void FakeAudioPort::fire(AudioObjectID object, AudioProperty property) {
    std::vector<std::shared_ptr<std::function<void()>>> handlers;
    {
        std::lock_guard lock(mutex);
        for (auto& [id, listener] : listeners_) {
            // Both object and property must match: a listener for deviceIsAlive on device 40 is
            // not called for device 41. The list is fixed here, so a listener removed by an
            // earlier handler in the same round still runs.
            if (listener.object == object && listener.property == property) handlers.push_back(listener.handler);
        }
    }
    for (auto& handler : handlers)
        (*handler)();
}

// The list is updated before the observers are told, so a handler that asks for
// runningApplications() no longer finds the program. Observers are told even when no entry
// matched.
void FakeAudioPort::terminate(const RunningApplication& application) {
    {
        std::lock_guard lock(mutex);
        applications.erase(std::remove_if(applications.begin(), applications.end(),
                                          [&](const RunningApplication& a) {
                                              // The executable is not compared, and two absent
                                              // values count as equal. All matching entries go,
                                              // duplicates included.
                                              return a.id == application.id && a.location == application.location;
                                          }),
                           applications.end());
    }
    tellObservers(ApplicationChanges{{}, {application}});
}

void FakeAudioPort::launch(const RunningApplication& application) {
    {
        std::lock_guard lock(mutex);
        applications.push_back(application);
    }
    tellObservers(ApplicationChanges{{application}, {}});
}

// Must be called without the lock, since it takes it. Observers run in the order they registered,
// because tokens grow and the map is sorted by them.
void FakeAudioPort::tellObservers(const ApplicationChanges& changes) {
    std::vector<std::shared_ptr<std::function<void(const ApplicationChanges&)>>> handlers;
    {
        std::lock_guard lock(mutex);
        for (auto& [token, handler] : observers_)
            handlers.push_back(handler);
    }
    for (auto& handler : handlers)
        (*handler)(changes);
}

std::vector<std::string> FakeAudioPort::calls() {
    std::lock_guard lock(mutex);
    return calls_;
}

std::set<AudioObjectID> FakeAudioPort::liveObjects() {
    std::lock_guard lock(mutex);
    std::set<AudioObjectID> live;
    // Taps and capture devices draw their ids from the same counter, so merging them into one set
    // loses none. An empty set means that whatever was created has been destroyed.
    for (auto& [id, d] : taps_)
        live.insert(id);
    for (auto& [id, d] : captureDevices_)
        live.insert(id);
    return live;
}

std::size_t FakeAudioPort::listenerCount() {
    std::lock_guard lock(mutex);
    return listeners_.size();
}

std::size_t FakeAudioPort::observerCount() {
    std::lock_guard lock(mutex);
    return observers_.size();
}

std::optional<TapDescription> FakeAudioPort::tapDescription(AudioObjectID tap) {
    std::lock_guard lock(mutex);
    auto it = taps_.find(tap);
    if (it == taps_.end()) return std::nullopt;
    return it->second;
}

std::optional<CaptureDeviceDescription> FakeAudioPort::captureDeviceDescription(AudioObjectID device) {
    std::lock_guard lock(mutex);
    auto it = captureDevices_.find(device);
    if (it == captureDevices_.end()) return std::nullopt;
    return it->second;
}

int FakeAudioPort::tapWrites() {
    std::lock_guard lock(mutex);
    return tapWrites_;
}

// Logs the operation and looks up its scripted status. Callers test the result as a condition,
// which works because kAudioOK is 0. The log therefore holds failed attempts too.
AudioStatus FakeAudioPort::failure(const std::string& operation) {
    calls_.push_back(operation);
    auto it = failures.find(operation);
    return it == failures.end() ? kAudioOK : it->second;
}

MicrophoneAuthorization FakeAudioPort::microphoneAuthorization() {
    std::lock_guard lock(mutex);
    return authorization;
}

// Keeps the completion until answerAccess runs it, which lets a test look at the state while the
// question is open. The scripted authorization is not consulted or changed.
void FakeAudioPort::requestMicrophoneAccess(std::function<void(bool)> completion) {
    std::lock_guard lock(mutex);
    accessRequested_ = true;
    accessCompletion_ = std::move(completion);
}

AudioStatus FakeAudioPort::deviceListSize(std::uint32_t& bytes) {
    std::lock_guard lock(mutex);
    if (deviceListSizeStatus != kAudioOK) return deviceListSizeStatus;
    // Three devices give 3 * 4 = 12 bytes. The override lets a test report a size that disagrees
    // with the list, as when devices come or go between the two calls.
    bytes = deviceListSizeOverride.value_or(static_cast<std::uint32_t>(devices.size() * sizeof(AudioObjectID)));
    return kAudioOK;
}

AudioStatus FakeAudioPort::readDeviceList(std::vector<AudioObjectID>& ids) {
    std::lock_guard lock(mutex);
    if (deviceListReadStatus != kAudioOK) return deviceListReadStatus;
    // Fills the slots the caller has sized and never resizes the vector. With three slots and two
    // devices the third keeps its value; with one slot the second device is left out.
    for (std::size_t i = 0; i < ids.size() && i < devices.size(); ++i)
        ids[i] = devices[i].id;
    return kAudioOK;
}

const FakeAudioPort::Device* FakeAudioPort::findDevice(AudioObjectID device) const {
    // 0 means "none", and it is also the default id of a Device, so an entry without an id must
    // not be found by it.
    if (device == 0) return nullptr;
    auto it = std::find_if(devices.begin(), devices.end(), [&](const Device& d) { return d.id == device; });
    // Points into the devices vector, so it is valid only while the caller holds the lock and the
    // vector is unchanged.
    return it == devices.end() ? nullptr : &*it;
}

AudioStatus FakeAudioPort::inputStreamsSize(AudioObjectID device, std::uint32_t& bytes) {
    std::lock_guard lock(mutex);
    const Device* d = findDevice(device);
    if (d == nullptr) return kAudioUnknownObject;
    bytes = d->hasInput ? 8 : 0;
    return kAudioOK;
}

std::optional<std::string> FakeAudioPort::deviceName(AudioObjectID device) {
    std::lock_guard lock(mutex);
    const Device* d = findDevice(device);
    return d != nullptr ? d->name : std::nullopt;
}

std::optional<std::string> FakeAudioPort::deviceUID(AudioObjectID device) {
    std::lock_guard lock(mutex);
    const Device* d = findDevice(device);
    return d != nullptr ? d->uid : std::nullopt;
}

std::unique_ptr<AudioInputEngine> FakeAudioPort::makeInputEngine() {
    std::lock_guard lock(mutex);
    ++engine.engines;
    // The engine state is not reset here, so scripted settings made beforehand apply to the new
    // engine.
    return std::make_unique<FakeInputEngine>(*this);
}

AudioStatus FakeAudioPort::createProcessTap(const TapDescription& description, AudioObjectID& tap) {
    std::function<void()> hook;
    {
        std::lock_guard lock(mutex);
        hook = beforeCreateTap;
    }
    // Runs unlocked, so a test can block here or change the port from another thread meanwhile.
    // The scripted failure is read afterwards, so one set by the hook still applies to this call.
    if (hook) hook();
    std::lock_guard lock(mutex);
    if (AudioStatus s = failure("create_tap")) return s;
    // Ids start at 100 and are shared with capture devices: a tap followed by a capture device
    // gives 100 and 101. A failed creation uses up no id.
    tap = nextObject_++;
    taps_[tap] = description;
    return kAudioOK;
}

AudioStatus FakeAudioPort::readTapFormat(AudioObjectID tap, TapFormat& format) {
    std::lock_guard lock(mutex);
    if (AudioStatus s = failure("read_tap_format")) return s;
    // The scripted failure is checked first and wins over the unknown-object status.
    if (!taps_.count(tap)) return kAudioUnknownObject;
    format = tapFormat;
    return kAudioOK;
}

AudioStatus FakeAudioPort::writeTapDescription(AudioObjectID tap, const TapDescription& description) {
    std::lock_guard lock(mutex);
    if (AudioStatus s = failure("write_tap")) return s;
    if (!taps_.count(tap)) return kAudioUnknownObject;
    taps_[tap] = description;
    // Counts writes that took effect; failed ones appear in the call log but not here.
    ++tapWrites_;
    return kAudioOK;
}

AudioStatus FakeAudioPort::destroyProcessTap(AudioObjectID tap) {
    std::lock_guard lock(mutex);
    taps_.erase(tap); // destroyed even when the status reports a failure
    return failure("destroy_tap");
}

AudioStatus FakeAudioPort::defaultOutputDevice(AudioObjectID& device) {
    std::lock_guard lock(mutex);
    if (AudioStatus s = failure("default_output")) return s;
    device = defaultOutput;
    return kAudioOK;
}

AudioStatus FakeAudioPort::createCaptureDevice(const CaptureDeviceDescription& description, AudioObjectID& device) {
    std::lock_guard lock(mutex);
    if (AudioStatus s = failure("create_capture_device")) return s;
    device = nextObject_++;
    captureDevices_[device] = description;
    return kAudioOK;
}

AudioStatus FakeAudioPort::destroyCaptureDevice(AudioObjectID device) {
    std::lock_guard lock(mutex);
    captureDevices_.erase(device);
    // Looked up after the erase, so a scripted failure changes the reported status but not the
    // outcome.
    return failure("destroy_capture_device");
}

AudioStatus FakeAudioPort::createInputCallback(AudioObjectID device, InputCallback callback, IOProcID& io) {
    std::lock_guard lock(mutex);
    if (AudioStatus s = failure("create_callback")) return s;
    // Only capture devices made by this port are accepted, so ids from the scripted device list
    // are refused.
    if (!captureDevices_.count(device)) return kAudioUnknownObject;
    // One counter numbers callbacks, listeners and observers, so no two of them share an id. It
    // starts at 1.
    io = nextID_++;
    callbacks_[io] = std::make_shared<InputCallback>(std::move(callback));
    return kAudioOK;
}

AudioStatus FakeAudioPort::destroyInputCallback(AudioObjectID, IOProcID io) {
    std::lock_guard lock(mutex);
    callbacks_.erase(io);
    // Both entries go, so a callback can be destroyed without stopping the device first.
    runningCallbacks_.erase(io);
    return failure("destroy_callback");
}

AudioStatus FakeAudioPort::startDevice(AudioObjectID, IOProcID io) {
    std::lock_guard lock(mutex);
    if (AudioStatus s = failure("start_device")) return s;
    // A set, so starting the same callback twice still delivers each buffer to it once, and one
    // stop is enough.
    runningCallbacks_.insert(io);
    return kAudioOK;
}

AudioStatus FakeAudioPort::stopDevice(AudioObjectID, IOProcID io) {
    std::lock_guard lock(mutex);
    runningCallbacks_.erase(io);
    return failure("stop_device");
}

AudioStatus FakeAudioPort::addListener(AudioObjectID object, AudioProperty property, std::function<void()> handler,
                                       ListenerID& listener) {
    std::lock_guard lock(mutex);
    if (AudioStatus s = failure("add_listener")) return s;
    listener = nextID_++;
    listeners_[listener] = Listener{object, property, std::make_shared<std::function<void()>>(std::move(handler))};
    return kAudioOK;
}

AudioStatus FakeAudioPort::removeListener(AudioObjectID, AudioProperty, ListenerID listener) {
    std::lock_guard lock(mutex);
    calls_.push_back("remove_listener");
    // The id alone decides. A second removal of the same listener reports kAudioUnknownObject, and
    // the failures map has no effect on this call.
    return listeners_.erase(listener) ? kAudioOK : kAudioUnknownObject;
}

std::vector<RunningApplication> FakeAudioPort::runningApplications() {
    std::lock_guard lock(mutex);
    return applications;
}

std::optional<std::string> FakeAudioPort::ownApplicationID() {
    std::lock_guard lock(mutex);
    return ownID;
}

std::vector<SoundServerClient> FakeAudioPort::soundServerClients() {
    std::lock_guard lock(mutex);
    return clients;
}

std::string FakeAudioPort::resolvePath(const std::string& path) {
    std::lock_guard lock(mutex);
    auto it = links.find(path);
    // Looks up once and does not follow chains: with a to b and b to c, resolving a gives b.
    return it == links.end() ? path : it->second;
}

Observation FakeAudioPort::observeApplications(std::function<void(const ApplicationChanges&)> handler) {
    std::lock_guard lock(mutex);
    calls_.push_back("observe_applications");
    const std::uint64_t token = nextID_++;
    observers_[token] = std::make_shared<std::function<void(const ApplicationChanges&)>>(std::move(handler));
    // The closure keeps a plain pointer to the port and takes its lock, so it must not run while
    // the lock is held. tellObservers calls handlers unlocked, which lets one of them end its own
    // observation.
    return Observation([this, token] {
        std::lock_guard lock(mutex);
        calls_.push_back("remove_application_observer");
        observers_.erase(token);
    });
}

namespace {

class FakeFileReader final : public AudioFileReader {
public:
    explicit FakeFileReader(FakeAudioFile file) : file_(std::move(file)) {}
    AudioFileInfo info() const override { return {file_.sampleRate, file_.channels, file_.declaredFrames}; }
    std::int64_t position() const override { return position_; }
    std::int64_t read(float* interleaved, std::int64_t frames, std::string& error) override {
        // Fails before anything is copied, so the position does not move.
        if (!file_.readError.empty()) {
            error = file_.readError;
            return -1;
        }
        const auto held =
            static_cast<std::int64_t>(file_.interleaved.size() / std::max<std::uint32_t>(file_.channels, 1));
        // With 10 frames held and position 8, asking for 4 gives 2, and the next read gives 0,
        // which marks the end. The declared length plays no part. The requested count must not be
        // negative, since std::clamp needs its lower bound not above the upper.
        std::int64_t count = std::clamp<std::int64_t>(held - position_, 0, frames);
        std::memcpy(interleaved, file_.interleaved.data() + position_ * file_.channels,
                    static_cast<std::size_t>(count * file_.channels) * sizeof(float));
        position_ += count;
        return count;
    }

private:
    FakeAudioFile file_;
    std::int64_t position_ = 0;
};

} // namespace

AudioFileOpener fakeAudioFileOpener(std::map<std::string, FakeAudioFile> files) {
    // std::function must be copyable, and copies of the opener share this one read-only map
    // instead of duplicating the samples.
    auto shared = std::make_shared<const std::map<std::string, FakeAudioFile>>(std::move(files));
    return [shared](const std::string& path, std::string& error) -> std::unique_ptr<AudioFileReader> {
        auto it = shared->find(path);
        if (it == shared->end()) {
            error = "No such file";
            return nullptr;
        }
        // Each reader gets its own copy of the file and starts at frame 0, so opening a path twice
        // gives independent positions, and a reader may outlive the opener.
        return std::make_unique<FakeFileReader>(it->second);
    };
}

} // namespace tavik::platform
