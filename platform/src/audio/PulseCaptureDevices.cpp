// The PulseAudio port's capture devices: a tap of the whole system records the monitor of the
// default sink; a tap of applications records one monitor stream per matching sink input and mixes
// them on a steady clock.

#include "audio/PulseAudioPort.h"

namespace tavik::platform::pulse {

// --- capture devices ---------------------------------------------------------------

// One monitored sink input of an application tap, with its own sample queue.
struct MonitorFeed {
    // onFeedRead receives only the feed as its user pointer, so the channel count is reached
    // through this.
    CaptureDevice* device = nullptr;
    std::uint32_t sinkInput = PA_INVALID_INDEX;
    RecordStream record;
    std::vector<float> queue; // ring of frames × channels
    // Index of the oldest queued frame, counted in frames, not samples. Queued frames occupy head
    // to head + frames - 1, modulo the capacity.
    std::size_t head = 0;
    std::size_t frames = 0;
};

// Finds a capture device again in a late callback (it may be gone by then).
struct DeviceRef {
    // A reply carries the port and an id instead of a device pointer, so a device destroyed in the
    // meantime is looked up as null rather than dereferenced.
    PulseAudioPort* port;
    AudioObjectID id;
    CaptureDevice* get() const;
};

// Runs in one of two modes, chosen by the tap when the device starts. Whole system: onMonitorRead
// passes fragments straight to the callback. Applications: consider looks up the sink, attach
// opens a feed, onFeedRead fills its queue and mixDue drains all queues on the timer. Streams and
// the timer hold raw pointers to the device or its feeds, so stopLocked must run before either is
// destroyed.
struct CaptureDevice {
    PulseAudioPort* port = nullptr;
    AudioObjectID id = 0;
    AudioObjectID tap = 0;
    // Empty until a callback is registered. The calls that take an IOProcID compare against it,
    // and an empty value matches no id.
    std::optional<IOProcID> io;
    std::shared_ptr<InputCallback> callback;
    bool running = false;
    // Rate and channels are copied from the tap's format at each start; queue sizes, timestamps
    // and byte counts all derive from them.
    double rate = 0;
    std::uint32_t channels = 0;
    // Whole system: one monitor stream.
    RecordStream monitor;
    std::int64_t position = 0;
    // Applications: monitored sink inputs mixed on a steady clock.
    std::map<std::uint32_t, std::unique_ptr<MonitorFeed>> feeds;
    // Doubles as a cancel list: detach and stopLocked erase entries, and a sink reply whose entry
    // is gone attaches nothing.
    std::set<std::uint32_t> pending; // sink inputs being looked up
    pa_time_event* timer = nullptr;
    pa_usec_t clockStart = 0;
    // Frames mixed since clockStart, and also the timestamp of the next mixed chunk.
    std::int64_t emitted = 0;
    std::vector<float> mix;
    bool failed = false;

    // The capture can go on no more (its stream or the server died): tells the listeners of the
    // tapped output, as a device that is no longer alive does.
    void fail() {
        // Reports at most once per start; startDevice clears the flag.
        if (!running || failed) return;
        failed = true;
        auto it = port->taps_.find(tap);
        if (it != port->taps_.end()) port->fireLocked(kSinkBase + it->second.sink, AudioProperty::deviceIsAlive);
    }

    // A monitor stream of one application's sink input ended: normal when the sink input has gone,
    // a failure when the server killed the stream or died.
    void feedDied(std::uint32_t sinkInput) {
        detach(sinkInput);
        if (!running) return;
        // Without a working connection the server can't be asked why the stream ended, so this
        // counts as a failure.
        if (port->context() == nullptr || !isGood(pa_context_get_state(port->context()))) {
            fail();
            return;
        }
        struct Lookup {
            DeviceRef ref;
            bool found = false;
        };
        auto* lookup = new Lookup{{port, id}};
        pa_operation* op = pa_context_get_sink_input_info(
            port->context(), sinkInput,
            [](pa_context*, const pa_sink_input_info* info, int eol, void* data) {
                // PulseAudio calls this with eol 0 for the entry, then once more with a nonzero
                // eol for the end or an error. The last call decides and frees the lookup. An
                // input that has gone gives only the error, so found stays false.
                auto* l = static_cast<Lookup*>(data);
                if (eol == 0) {
                    l->found = info != nullptr;
                    return;
                }
                if (CaptureDevice* d = l->ref.get(); d != nullptr && l->found) d->fail();
                delete l;
            },
            lookup);
        // No callback will free the lookup when the request could not be made, so it is freed
        // here.
        if (!release(op)) {
            delete lookup;
            fail();
        }
    }

    bool applicationMode() const {
        auto it = port->taps_.find(tap);
        return it != port->taps_.end() && !it->second.description.exclusive;
    }

    // Matches the process's executable against the tap's list by exact string. An executable that
    // can't be determined comes back empty and never matches.
    bool wants(std::uint32_t pid) const {
        auto it = port->taps_.find(tap);
        if (it == port->taps_.end()) return false;
        const auto& apps = it->second.description.applications;
        std::string exe = processExecutable(pid);
        return !exe.empty() && std::find(apps.begin(), apps.end(), exe) != apps.end();
    }

    // Hands `frames` interleaved frames at device time `at` to the input callback.
    void deliver(const float* samples, std::uint32_t frames, std::int64_t at) {
        // The size is in bytes: 480 frames of 2 channels are 480 × 2 × 4 = 3840.
        AudioBuffer buffer{channels, static_cast<std::uint32_t>(frames * channels * sizeof(float)), samples};
        AudioTimeStamp time{static_cast<double>(at), true};
        (*callback)(AudioBufferList{1, &buffer}, time);
    }

    static void onMonitorRead(pa_stream* stream, std::size_t, void* self) {
        auto* d = static_cast<CaptureDevice*>(self);
        drainFragments(stream, d->channels * sizeof(float), [d](const float* samples, std::size_t count) {
            auto frames = static_cast<std::uint32_t>(count);
            // Null samples mark a hole in the stream: nothing is delivered, yet the position still
            // advances, so the next timestamp shows the gap.
            if (samples != nullptr && d->callback && d->running) d->deliver(samples, frames, d->position);
            d->position += frames;
        });
        d->position += d->monitor.loss.check(d->position, d->rate, nowSeconds());
    }

    static void onFeedRead(pa_stream* stream, std::size_t, void* self) {
        auto* feed = static_cast<MonitorFeed*>(self);
        const std::uint32_t channels = feed->device->channels;
        // Capacity in frames: a queue of 96000 floats with 2 channels holds 48000.
        const std::size_t capacity = feed->queue.size() / channels;
        drainFragments(stream, channels * sizeof(float), [&](const float* samples, std::size_t frames) {
            for (std::size_t i = 0; i < frames; ++i) {
                if (feed->frames == capacity) { // the mixer fell behind: drop the oldest frame
                    // With capacity 4, head 3 and 4 frames queued, head wraps to 0 and 3 frames
                    // remain, so the new frame goes to slot (0 + 3) % 4 = 3, the one just freed.
                    feed->head = (feed->head + 1) % capacity;
                    --feed->frames;
                }
                std::size_t slot = (feed->head + feed->frames) % capacity;
                for (std::uint32_t c = 0; c < channels; ++c) {
                    // A hole is queued as silence, so the sound after it keeps its place in time.
                    feed->queue[slot * channels + c] = samples != nullptr ? samples[i * channels + c] : 0.0f;
                }
                ++feed->frames;
            }
        });
    }

    static void onTimer(pa_mainloop_api*, pa_time_event*, const struct timeval*, void* self) {
        static_cast<CaptureDevice*>(self)->mixDue();
    }

    void mixDue() {
        pa_usec_t now = pa_rtclock_now();
        // pa_usec_t is unsigned, so the subtraction below would wrap to a huge value during the
        // first kMixLag microseconds.
        if (now > clockStart + kMixLag) {
            // The total is computed from the start of the clock each time, so timer jitter and
            // rounding don't add up. At 48000 Hz, 20000 µs past the lag gives 960 frames due; with
            // 480 already emitted, 480 are mixed now.
            auto due = static_cast<std::int64_t>(static_cast<double>(now - clockStart - kMixLag) * rate / 1e6);
            while (emitted < due && running) {
                // The mix buffer holds kMixChunk frames, so a late timer catches up in several
                // chunks.
                auto n = static_cast<std::uint32_t>(std::min<std::int64_t>(due - emitted, kMixChunk));
                std::fill(mix.begin(), mix.begin() + n * channels, 0.0f);
                for (auto& [index, feed] : feeds) {
                    const std::size_t capacity = feed->queue.size() / channels;
                    // The clock doesn't wait for a slow feed. If 480 frames are due and a feed has
                    // 300, those are added and its last 180 stay silent.
                    std::size_t take = std::min<std::size_t>(n, feed->frames);
                    for (std::size_t i = 0; i < take; ++i) {
                        std::size_t slot = (feed->head + i) % capacity;
                        for (std::uint32_t c = 0; c < channels; ++c)
                            mix[i * channels + c] += feed->queue[slot * channels + c];
                    }
                    feed->head = (feed->head + take) % capacity;
                    feed->frames -= take;
                }
                if (callback) deliver(mix.data(), n, emitted);
                emitted += n;
            }
        }
        // PulseAudio time events fire once, so each run has to arm the next.
        if (timer != nullptr) port->restartTimer(timer, kMixInterval);
    }

    // Starts following a sink input when it belongs to the tapped applications.
    void consider(std::uint32_t sinkInput, std::uint32_t sink, std::optional<std::uint32_t> pid) {
        if (!running || feeds.count(sinkInput) || !pid || !wants(*pid)) return;
        // Two lookups for the same input may overlap, for example from a rescan and a new-input
        // event. The first reply to attach erases the entry, and the second then does nothing.
        pending.insert(sinkInput);
        struct Lookup {
            DeviceRef ref;
            std::uint32_t sinkInput;
        };
        auto* lookup = new Lookup{{port, id}, sinkInput};
        pa_operation* op = pa_context_get_sink_info_by_index(
            port->context(), sink,
            [](pa_context*, const pa_sink_info* info, int eol, void* data) {
                auto* l = static_cast<Lookup*>(data);
                CaptureDevice* d = l->ref.get();
                if (eol == 0 && info != nullptr) {
                    // The input may have been removed or the device stopped while the request was
                    // under way.
                    if (d != nullptr && d->pending.count(l->sinkInput))
                        d->attach(l->sinkInput, info->monitor_source_name);
                    return;
                }
                if (d != nullptr) d->pending.erase(l->sinkInput);
                delete l;
            },
            lookup);
        if (!release(op)) {
            pending.erase(sinkInput);
            delete lookup;
        }
    }

    void attach(std::uint32_t sinkInput, const char* monitorSource) {
        pending.erase(sinkInput);
        if (!running || feeds.count(sinkInput) || monitorSource == nullptr) return;
        auto feed = std::make_unique<MonitorFeed>();
        feed->device = this;
        feed->sinkInput = sinkInput;
        feed->queue.assign(static_cast<std::size_t>(rate) * channels, 0.0f); // one second
        feed->record.died = [this, sinkInput] { feedDied(sinkInput); };
        // The stream gets the feed's raw address, which stays valid when the unique_ptr moves into
        // the map. At 48000 Hz, rate / 100 is 480 frames, or 10 ms. If opening fails the feed is
        // dropped and the input stays unfollowed until it is considered again.
        if (port->openRecordStream(feed->record, "Tavik application audio", rate, channels, monitorSource, sinkInput,
                                   static_cast<std::uint32_t>(rate / 100), onFeedRead, feed.get(), false) == kAudioOK) {
            feeds[sinkInput] = std::move(feed);
        }
    }

    // Harmless for an input this device doesn't follow, which lets onSinkInput call it on every
    // device.
    void detach(std::uint32_t sinkInput) {
        pending.erase(sinkInput);
        auto it = feeds.find(sinkInput);
        if (it == feeds.end()) return;
        // Close before erasing: the stream's read callback points into the feed.
        port->closeRecordStream(it->second->record);
        feeds.erase(it);
    }

    // Looks at every sink input again (the tapped applications changed).
    void rescan() {
        if (!running) return;
        auto* lookup = new DeviceRef{port, id};
        pa_operation* op = pa_context_get_sink_input_info_list(
            port->context(),
            [](pa_context*, const pa_sink_input_info* info, int eol, void* data) {
                auto* ref = static_cast<DeviceRef*>(data);
                // One reference serves the whole list and is freed by the closing call, whether
                // that is the end or an error.
                if (eol != 0 || info == nullptr) {
                    delete ref;
                    return;
                }
                // Looked up afresh for each entry, as the device may be destroyed between two of
                // them.
                if (CaptureDevice* d = ref->get()) d->considerInfo(info);
            },
            lookup);
        if (!release(op)) delete lookup;
    }

    void considerInfo(const pa_sink_input_info* info) {
        std::optional<std::uint32_t> pid;
        if (const char* text = pa_proplist_gets(info->proplist, PA_PROP_APPLICATION_PROCESS_ID)) {
            pid = static_cast<std::uint32_t>(std::strtoul(text, nullptr, 10));
        }
        // After the tapped applications change, a followed input that no longer matches is dropped
        // here.
        if (feeds.count(info->index) && (!pid || !wants(*pid))) {
            detach(info->index);
            return;
        }
        consider(info->index, info->sink, pid);
    }

    // The caller holds the loop lock or has stopped the loop. This also runs on devices that were
    // never started and clears both modes, whichever was in use.
    void stopLocked() {
        // Cleared first, so that fail, consider and attach do nothing during the teardown.
        running = false;
        pending.clear();
        port->freeTimer(timer);
        for (auto& [index, feed] : feeds)
            port->closeRecordStream(feed->record);
        feeds.clear();
        port->closeRecordStream(monitor);
    }
};

CaptureDevice* DeviceRef::get() const {
    auto it = port->devices_.find(id);
    return it == port->devices_.end() ? nullptr : it->second.get();
}

void PulseAudioPort::onContextLost() {
    // Devices stay registered; only the running ones report the loss.
    for (auto& [id, device] : devices_) device->fail();
}

void PulseAudioPort::closeDevices() {
    for (auto& [id, device] : devices_) device->stopLocked();
    devices_.clear();
}

AudioStatus PulseAudioPort::writeTapDescription(AudioObjectID tap, const TapDescription& description) {
    Lock lock(loop_);
    auto it = taps_.find(tap);
    if (it == taps_.end()) return kAudioUnknownObject;
    // Stored before the rescan, because wants reads the list from the tap.
    it->second.description = description;
    for (auto& [id, device] : devices_) {
        if (device->tap == tap && device->running && device->applicationMode()) device->rescan();
    }
    return kAudioOK;
}

AudioStatus PulseAudioPort::createCaptureDevice(const CaptureDeviceDescription& description, AudioObjectID& device) {
    Lock lock(loop_);
    if (description.taps.size() != 1) return kAudioUnsupported;
    AudioObjectID tap = 0;
    for (auto& [id, t] : taps_) {
        // Zero stands for not found below, so no tap may have id 0.
        if (t.description.uuid == description.taps.front().uid) tap = id;
    }
    if (tap == 0) return kAudioUnknownObject;
    device = kDeviceBase + nextObject_++;
    auto d = std::make_unique<CaptureDevice>();
    d->port = this;
    d->id = device;
    d->tap = tap;
    // No stream is opened yet; that waits for startDevice.
    devices_[device] = std::move(d);
    return kAudioOK;
}

AudioStatus PulseAudioPort::destroyCaptureDevice(AudioObjectID device) {
    Lock lock(loop_);
    auto it = devices_.find(device);
    if (it == devices_.end()) return kAudioUnknownObject;
    it->second->stopLocked();
    devices_.erase(it);
    return kAudioOK;
}

AudioStatus PulseAudioPort::createInputCallback(AudioObjectID device, InputCallback callback, IOProcID& io) {
    Lock lock(loop_);
    auto it = devices_.find(device);
    if (it == devices_.end()) return kAudioUnknownObject;
    // One callback per device: a second is refused until the first is destroyed.
    if (it->second->io) return kAudioUnsupported;
    io = nextID_++;
    it->second->io = io;
    it->second->callback = std::make_shared<InputCallback>(std::move(callback));
    return kAudioOK;
}

AudioStatus PulseAudioPort::destroyInputCallback(AudioObjectID device, IOProcID io) {
    Lock lock(loop_);
    auto it = devices_.find(device);
    if (it == devices_.end() || it->second->io != io) return kAudioUnknownObject;
    // Stop first, so no stream or timer is left to use the callback once it is released.
    it->second->stopLocked();
    it->second->io.reset();
    it->second->callback.reset();
    return kAudioOK;
}

AudioStatus PulseAudioPort::startDevice(AudioObjectID device, IOProcID io) {
    Lock lock(loop_);
    if (AudioStatus s = connectLocked()) return s;
    auto it = devices_.find(device);
    if (it == devices_.end() || it->second->io != io) return kAudioUnknownObject;
    CaptureDevice& d = *it->second;
    auto tap = taps_.find(d.tap);
    if (tap == taps_.end()) return kAudioUnknownObject;
    // Starting a running device succeeds and leaves its clock and position untouched.
    if (d.running) return kAudioOK;
    d.failed = false;
    d.rate = tap->second.format.sampleRate;
    d.channels = tap->second.format.channels;
    // Set before the streams open, because rescan and attach return at once on a device that isn't
    // running.
    d.running = true;
    if (!tap->second.description.exclusive) {
        d.mix.assign(static_cast<std::size_t>(kMixChunk) * d.channels, 0.0f);
        d.clockStart = pa_rtclock_now();
        d.emitted = 0;
        d.timer = newTimer(kMixInterval, CaptureDevice::onTimer, &d);
        // The list arrives asynchronously, so the start succeeds before any feed exists, and the
        // mix is silent until one delivers.
        d.rescan();
        return kAudioOK;
    }
    d.position = 0;
    d.monitor.died = [&d] { d.fail(); };
    AudioStatus s =
        openRecordStream(d.monitor, "Tavik system audio", d.rate, d.channels, tap->second.monitorSource, std::nullopt,
                         static_cast<std::uint32_t>(d.rate / 50), CaptureDevice::onMonitorRead, &d, true);
    // Lets a later start try again instead of returning early as already running.
    if (s != kAudioOK) d.running = false;
    return s;
}

AudioStatus PulseAudioPort::stopDevice(AudioObjectID device, IOProcID io) {
    Lock lock(loop_);
    auto it = devices_.find(device);
    if (it == devices_.end() || it->second->io != io) return kAudioUnknownObject;
    it->second->stopLocked();
    return kAudioOK;
}

void PulseAudioPort::onSinkInput(pa_subscription_event_type_t kind, std::uint32_t index) {
    if (kind == PA_SUBSCRIPTION_EVENT_REMOVE) {
        // The event carries only an index, so every device is asked to drop it.
        for (auto& [id, device] : devices_)
            device->detach(index);
    } else if (kind == PA_SUBSCRIPTION_EVENT_NEW) {
        // A new input's process and sink must be fetched before a device can judge it, so matching
        // happens in the reply.
        release(pa_context_get_sink_input_info(
            context_, index,
            [](pa_context*, const pa_sink_input_info* info, int eol, void* self) {
                if (eol != 0 || info == nullptr) return;
                auto* port = static_cast<PulseAudioPort*>(self);
                for (auto& [id, device] : port->devices_) {
                    if (device->running && device->applicationMode()) device->considerInfo(info);
                }
            },
            this));
    }
    if (kind != PA_SUBSCRIPTION_EVENT_CHANGE) fireLocked(kAudioSystemObject, AudioProperty::processObjectList);
}

PulseAudioPort::PulseAudioPort(PulseAudioOptions options)
    : timeout_(static_cast<pa_usec_t>(std::max<std::int64_t>(options.serverTimeout.count(), 1)) * PA_USEC_PER_MSEC) {
    loop_ = pa_threaded_mainloop_new();
    pa_threaded_mainloop_start(loop_);
}

PulseAudioPort::~PulseAudioPort() {
    // Ends the loop thread first, so no callback can run during the teardown and no lock is
    // needed. The loop itself is freed last, since the timers and the context belong to it.
    pa_threaded_mainloop_stop(loop_);
    closeDevices();
    freeTimer(scanTimer_);
    dropContext();
    pa_threaded_mainloop_free(loop_);
}

} // namespace tavik::platform::pulse
