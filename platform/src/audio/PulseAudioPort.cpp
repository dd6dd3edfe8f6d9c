// The PulseAudio port's microphone engine, its server events and its factory.

#include "audio/PulseAudioPort.h"

namespace tavik::platform {
namespace pulse {

// --- microphone engine ------------------------------------------------------------

class PulseInputEngine final : public AudioInputEngine {
public:
    // Registers the engine under the loop lock, because the event handlers on the mainloop thread
    // walk engines_. Nothing connects to the server yet; that waits for the first call that needs
    // it.
    explicit PulseInputEngine(std::shared_ptr<PulseAudioPort> port) : port_(std::move(port)) {
        PulseAudioPort::Lock lock(port_->loop());
        port_->engines_.insert(this);
    }
    // Mainloop callbacks run with the loop lock held, so none is inside this engine while it
    // closes its stream and leaves engines_. PulseAudio forbids taking this lock on the mainloop
    // thread, so an engine must not be destroyed from its own handlers; the same holds for the
    // other methods that lock.
    ~PulseInputEngine() override {
        PulseAudioPort::Lock lock(port_->loop());
        port_->closeRecordStream(record_);
        port_->engines_.erase(this);
    }
    PulseInputEngine(const PulseInputEngine&) = delete;
    PulseInputEngine& operator=(const PulseInputEngine&) = delete;

    bool hasInputUnit() const override { return true; }

    AudioStatus selectDevice(AudioObjectID device) override {
        PulseAudioPort::Lock lock(port_->loop());
        SourceInfo info;
        if (AudioStatus s = port_->sourceByIDLocked(device, info)) return s;
        // Monitors carry the output of a sink; inputStreamsSize likewise reports no input streams
        // for them.
        if (info.monitor) return kAudioUnknownObject;
        source_ = info;
        followsDefault_ = false;
        return kAudioOK;
    }

    AudioStatus inputFormat(InputFormat& format) override {
        PulseAudioPort::Lock lock(port_->loop());
        // With no device selected, the first call resolves the server's default source and keeps
        // it. start() never resolves one itself, so this method or selectDevice must succeed
        // before it.
        if (source_.index == PA_INVALID_INDEX) {
            if (AudioStatus s = port_->connectLocked()) return s;
            if (AudioStatus s = port_->refreshDefaultsLocked()) return s;
            if (AudioStatus s = port_->sourceLocked(std::nullopt, port_->defaultSource_, source_)) return s;
            followsDefault_ = true;
        }
        format = {static_cast<double>(source_.spec.rate), source_.spec.channels};
        return kAudioOK;
    }

    void installTap(std::uint32_t bufferFrames, TapHandler handler) override {
        PulseAudioPort::Lock lock(port_->loop());
        // read() advances by at most tapFrames_ per pass, so a size of zero would keep its loop
        // from ever ending.
        tapFrames_ = std::max<std::uint32_t>(bufferFrames, 1);
        tap_ = std::move(handler);
    }

    void removeTap() override {
        // The tap runs under this lock, so once this method returns no call of the handler is
        // still in progress.
        PulseAudioPort::Lock lock(port_->loop());
        tap_ = nullptr;
    }

    void setConfigurationChangeHandler(std::function<void()> handler) override {
        PulseAudioPort::Lock lock(port_->loop());
        changed_ = std::move(handler);
    }

    AudioStatus start(std::string& error) override {
        PulseAudioPort::Lock lock(port_->loop());
        if (AudioStatus s = port_->connectLocked()) {
            error = errorText(s);
            return s;
        }
        if (source_.index == PA_INVALID_INDEX) {
            error = "No input device";
            return kAudioUnknownObject;
        }
        // Reset before opening: the wait inside openRecordStream releases the lock, and onRead may
        // already deliver audio then.
        position_ = 0;
        record_.died = [this] { configurationChanged(); };
        // No sink input is named, so the stream is opened without PA_STREAM_DONT_MOVE and the
        // server may move it to another source. The tap size sets the fragment size: 2048 stereo
        // frames ask for 2048 * 2 * 4 = 16384 bytes.
        AudioStatus s = port_->openRecordStream(record_, "Tavik microphone", source_.spec.rate, source_.spec.channels,
                                                source_.name, std::nullopt, tapFrames_, onRead, this, true);
        if (s != kAudioOK) {
            error = errorText(s);
            return s;
        }
        // After a move, source_ no longer describes what is recorded, so the owner is told as for
        // any other change of device. closeRecordStream clears this callback again.
        pa_stream_set_moved_callback(
            record_.stream,
            [](pa_stream*, void* self) { static_cast<PulseInputEngine*>(self)->configurationChanged(); }, this);
        return kAudioOK;
    }

    void stop() override {
        PulseAudioPort::Lock lock(port_->loop());
        port_->closeRecordStream(record_);
    }

    // Mainloop thread.
    void configurationChanged() {
        // Events can arrive before a start or after a stop; without an open stream there is no
        // capture to report on.
        if (record_.stream == nullptr || record_.closing) return;
        if (changed_) changed_();
    }
    void sourceRemoved(std::uint32_t index) {
        if (index == source_.index) configurationChanged();
    }
    void defaultSourceChanged(const std::string& name) {
        // A device chosen through selectDevice stays in use whatever the default becomes.
        if (followsDefault_ && name != source_.name) configurationChanged();
    }

private:
    static void onRead(pa_stream* stream, std::size_t, void* self) {
        static_cast<PulseInputEngine*>(self)->read(stream);
    }

    // Splits each fragment into buffers of at most tapFrames_ frames. With 5000 frames and a tap
    // size of 2048, the handler gets 2048, 2048 and 904 frames, stamped position_, position_ +
    // 2048 and position_ + 4096.
    void read(pa_stream* stream) {
        const std::size_t frameBytes = record_.channels * sizeof(float);
        drainFragments(stream, frameBytes, [&](const float* samples, std::size_t count) {
            const auto frames = static_cast<std::int64_t>(count);
            if (samples != nullptr && tap_) {
                for (std::int64_t done = 0; done < frames;) {
                    auto n = static_cast<std::uint32_t>(std::min<std::int64_t>(frames - done, tapFrames_));
                    // Points straight into the fragment, which drainFragments drops after this
                    // callback, so the handler must copy any samples it wants to keep.
                    AudioBuffer buffer{record_.channels, static_cast<std::uint32_t>(n * frameBytes),
                                       samples + done * record_.channels};
                    TapBuffer tap{SampleFormat::float32, static_cast<double>(source_.spec.rate), record_.channels,
                                  AudioBufferList{1, &buffer}, position_ + done};
                    tap_(tap);
                    done += n;
                }
            }
            position_ += frames; // a hole advances the device time without audio
        });
        // Lost audio moves the device time on: the next buffer's time stamp shows the gap.
        position_ += record_.loss.check(position_, source_.spec.rate, nowSeconds());
    }

    // Shared ownership keeps the mainloop alive for as long as the engine may lock it; the port
    // holds only a plain pointer back.
    std::shared_ptr<PulseAudioPort> port_;
    SourceInfo source_;
    bool followsDefault_ = false;
    RecordStream record_;
    std::uint32_t tapFrames_ = 2048;
    TapHandler tap_;
    std::function<void()> changed_;
    // Device time in frames since the last start, counting holes and lost audio as well as
    // delivered samples.
    std::int64_t position_ = 0;
};

std::unique_ptr<AudioInputEngine> PulseAudioPort::makeInputEngine() {
    // shared_from_this needs a port that a shared_ptr already owns, as makePulseAudioPort creates
    // it.
    return std::make_unique<PulseInputEngine>(shared_from_this());
}

void PulseAudioPort::onEvent(pa_subscription_event_type_t type, std::uint32_t index) {
    const auto facility = type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
    const auto kind = static_cast<pa_subscription_event_type_t>(type & PA_SUBSCRIPTION_EVENT_TYPE_MASK);
    switch (facility) {
    case PA_SUBSCRIPTION_EVENT_SERVER:
        onServerChanged();
        break;
    case PA_SUBSCRIPTION_EVENT_SINK:
        // Listeners are registered by object identifier, so the server's index is mapped back:
        // sink 3 becomes 0x02000003.
        if (kind == PA_SUBSCRIPTION_EVENT_REMOVE) fireLocked(kSinkBase + index, AudioProperty::deviceIsAlive);
        break;
    case PA_SUBSCRIPTION_EVENT_SOURCE:
        if (kind == PA_SUBSCRIPTION_EVENT_REMOVE) {
            // Walks a copy, so a change to engines_ during the calls cannot invalidate the
            // iteration.
            for (auto* engine : std::set<PulseInputEngine*>(engines_))
                engine->sourceRemoved(index);
        }
        break;
    case PA_SUBSCRIPTION_EVENT_SINK_INPUT:
        onSinkInput(kind, index);
        break;
    default:
        break;
    }
}

void PulseAudioPort::onServerChanged() {
    // The event does not say what changed, so the defaults are queried and compared. Waiting here
    // would block the mainloop thread that has to deliver the answer, hence the released operation
    // and the callback.
    release(pa_context_get_server_info(
        context_,
        [](pa_context*, const pa_server_info* info, void* self) {
            auto* port = static_cast<PulseAudioPort*>(self);
            // A failed query keeps the known defaults instead of reporting a change to empty
            // names.
            if (info == nullptr) return;
            std::string sink = orEmpty(info->default_sink_name);
            std::string source = orEmpty(info->default_source_name);
            bool sinkChanged = sink != port->defaultSink_;
            bool sourceChanged = source != port->defaultSource_;
            // Both names are stored before anyone is notified, so handlers already find the new
            // defaults.
            port->defaultSink_ = sink;
            port->defaultSource_ = source;
            if (sinkChanged) port->fireLocked(kAudioSystemObject, AudioProperty::defaultOutputDevice);
            if (sourceChanged) {
                for (auto* engine : std::set<PulseInputEngine*>(port->engines_))
                    engine->defaultSourceChanged(source);
            }
        },
        this));
}

} // namespace pulse

std::shared_ptr<AudioPort> makePulseAudioPort(PulseAudioOptions options) {
    return std::make_shared<pulse::PulseAudioPort>(options);
}

} // namespace tavik::platform
