#pragma once

// The audio port on the PulseAudio client API (threaded mainloop); internal to the port's sources.
//
// Object identifiers: sources are kSourceBase + index, sinks kSinkBase + index,
// taps and capture devices are numbered by the port. A tap of the whole system
// records the monitor of the default sink; a tap of applications records one
// monitor stream per matching sink input and mixes them on a steady clock.

#include <dirent.h>
#include <pulse/pulseaudio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <set>

#include "audio/AudioPort.h"
#include "audio/LossWatch.h"

namespace tavik::platform::pulse {

constexpr AudioObjectID kSourceBase = 0x01000000;
constexpr AudioObjectID kSinkBase = 0x02000000;
constexpr AudioObjectID kTapBase = 0x03000000;
constexpr AudioObjectID kDeviceBase = 0x04000000;
constexpr pa_usec_t kMixInterval = 10 * PA_USEC_PER_MSEC;
constexpr pa_usec_t kMixLag = 150 * PA_USEC_PER_MSEC;
constexpr std::uint32_t kMixChunk = 1024;
constexpr pa_usec_t kProcessScanInterval = 500 * PA_USEC_PER_MSEC;
// A record stream holds at most this much audio for a late reader; the server drops the rest.
constexpr double kRecordBufferSeconds = 2.0;

inline AudioStatus statusFor(int error) {
    if (error == PA_ERR_ACCESS) return kAudioPermissionDenied;
    return error == 0 ? -PA_ERR_UNKNOWN : -error;
}

// The text of a status made by statusFor.
inline std::string errorText(AudioStatus status) {
    return pa_strerror(status == kAudioPermissionDenied ? PA_ERR_ACCESS : -status);
}

inline std::string orEmpty(const char* text) { return text != nullptr ? text : ""; }

inline bool isGood(pa_context_state_t state) { return PA_CONTEXT_IS_GOOD(state); }
inline bool isGood(pa_stream_state_t state) { return PA_STREAM_IS_GOOD(state); }

// Lets an operation run on without waiting for it; false when it could not start.
inline bool release(pa_operation* op) {
    if (op == nullptr) return false;
    pa_operation_unref(op);
    return true;
}

// Hands every fragment a record stream holds to `take(samples, frames)` (samples are null for a
// hole) and drops it.
template <class Take>
void drainFragments(pa_stream* stream, std::size_t frameBytes, Take&& take) {
    for (;;) {
        const void* data = nullptr;
        std::size_t bytes = 0;
        if (pa_stream_peek(stream, &data, &bytes) < 0 || bytes == 0) return;
        take(static_cast<const float*>(data), bytes / frameBytes);
        pa_stream_drop(stream);
    }
}

inline std::string readLink(const std::string& path) {
    char buffer[PATH_MAX];
    ssize_t n = ::readlink(path.c_str(), buffer, sizeof buffer - 1);
    if (n <= 0) return {};
    std::string target(buffer, static_cast<std::size_t>(n));
    const std::string deleted = " (deleted)";
    if (target.size() > deleted.size() &&
        target.compare(target.size() - deleted.size(), deleted.size(), deleted) == 0) {
        target.resize(target.size() - deleted.size());
    }
    return target;
}

inline std::string processExecutable(std::uint32_t pid) { return readLink("/proc/" + std::to_string(pid) + "/exe"); }

// The folder an executable was installed into; programs in the shared binary
// folders have none of their own, so their location is the executable itself.
inline std::string installFolder(const std::string& executable) {
    auto slash = executable.rfind('/');
    if (slash == std::string::npos || slash == 0) return executable;
    std::string folder = executable.substr(0, slash);
    static const std::set<std::string> shared = {"/bin",           "/sbin",           "/usr/bin",   "/usr/sbin",
                                                 "/usr/local/bin", "/usr/local/sbin", "/usr/games", "/usr/libexec",
                                                 "/usr/lib",       "/usr/local/lib"};
    return shared.count(folder) ? executable : folder;
}

inline RunningApplication applicationOf(const std::string& executable) {
    return {executable, installFolder(executable), executable};
}

inline std::map<std::uint32_t, std::string> scanProcesses() {
    std::map<std::uint32_t, std::string> processes;
    DIR* dir = ::opendir("/proc");
    if (dir == nullptr) return processes;
    while (dirent* entry = ::readdir(dir)) {
        char* end = nullptr;
        unsigned long pid = std::strtoul(entry->d_name, &end, 10);
        if (end == entry->d_name || *end != '\0') continue;
        std::string exe = processExecutable(static_cast<std::uint32_t>(pid));
        if (!exe.empty()) processes.emplace(static_cast<std::uint32_t>(pid), std::move(exe));
    }
    ::closedir(dir);
    return processes;
}

struct SourceInfo {
    std::uint32_t index = PA_INVALID_INDEX;
    std::string name;
    std::string description;
    bool monitor = false;
    pa_sample_spec spec{};
};

struct SinkInfo {
    std::uint32_t index = PA_INVALID_INDEX;
    std::string name;
    std::string monitorSource;
    pa_sample_spec spec{};
};

struct ClientInfo {
    std::uint32_t pid = 0;
    std::string name;
};

inline void fill(ClientInfo& out, const pa_client_info* info) {
    const char* pid = pa_proplist_gets(info->proplist, PA_PROP_APPLICATION_PROCESS_ID);
    if (pid != nullptr) out.pid = static_cast<std::uint32_t>(std::strtoul(pid, nullptr, 10));
    const char* name = pa_proplist_gets(info->proplist, PA_PROP_APPLICATION_NAME);
    out.name = name != nullptr ? name : orEmpty(info->name);
}

inline void fill(SourceInfo& out, const pa_source_info* info) {
    out.index = info->index;
    out.name = orEmpty(info->name);
    out.description = orEmpty(info->description);
    out.monitor = info->monitor_of_sink != PA_INVALID_INDEX;
    out.spec = info->sample_spec;
}

inline void fill(SinkInfo& out, const pa_sink_info* info) {
    out.index = info->index;
    out.name = orEmpty(info->name);
    out.monitorSource = orEmpty(info->monitor_source_name);
    out.spec = info->sample_spec;
}

class PulseAudioPort;

inline double nowSeconds() { return static_cast<double>(pa_rtclock_now()) / 1e6; }

// A record stream whose samples reach a handler on the mainloop thread. `died` runs (on the
// mainloop thread) when the stream fails or is ended by the server after it was connected, unless
// the port closes it itself.
struct RecordStream {
    PulseAudioPort* port = nullptr;
    pa_stream* stream = nullptr;
    std::uint32_t channels = 0;
    bool closing = false;
    std::function<void()> died;
    LossWatch loss;
};

class PulseInputEngine;
struct CaptureDevice;

class PulseAudioPort final : public AudioPort, public std::enable_shared_from_this<PulseAudioPort> {
public:
    // Both where the capture devices are complete.
    explicit PulseAudioPort(PulseAudioOptions options);
    ~PulseAudioPort() override;

    PulseAudioPort(const PulseAudioPort&) = delete;
    PulseAudioPort& operator=(const PulseAudioPort&) = delete;

    // --- mainloop helpers --------------------------------------------------------
    class Lock {
    public:
        explicit Lock(pa_threaded_mainloop* loop) : loop_(loop) { pa_threaded_mainloop_lock(loop_); }
        ~Lock() { pa_threaded_mainloop_unlock(loop_); }
        Lock(const Lock&) = delete;
        Lock& operator=(const Lock&) = delete;

    private:
        pa_threaded_mainloop* loop_;
    };

    pa_threaded_mainloop* loop() const { return loop_; }
    pa_context* context() const { return context_; }
    void signal() { pa_threaded_mainloop_signal(loop_, 0); }

    // A timer on the mainloop that fires `delay` from now.
    pa_time_event* newTimer(pa_usec_t delay, pa_time_event_cb_t callback, void* data) {
        pa_mainloop_api* api = pa_threaded_mainloop_get_api(loop_);
        timeval when;
        return api->time_new(api, pa_timeval_add(pa_gettimeofday(&when), delay), callback, data);
    }
    void restartTimer(pa_time_event* timer, pa_usec_t delay) {
        pa_mainloop_api* api = pa_threaded_mainloop_get_api(loop_);
        timeval when;
        api->time_restart(timer, pa_timeval_add(pa_gettimeofday(&when), delay));
    }

    void freeTimer(pa_time_event*& timer) {
        if (timer == nullptr) return;
        pa_threaded_mainloop_get_api(loop_)->time_free(timer);
        timer = nullptr;
    }

    void dropContext() {
        if (context_ == nullptr) return;
        pa_context_set_state_callback(context_, nullptr, nullptr);
        pa_context_set_subscribe_callback(context_, nullptr, nullptr);
        pa_context_disconnect(context_);
        pa_context_unref(context_);
        context_ = nullptr;
        contextReady_ = false;
    }

    // The deadline of a wait on the server that starts now.
    pa_usec_t deadline() const { return pa_rtclock_now() + timeout_; }

    // Waits for a signal of the mainloop thread, at most until `deadline`; false once it has
    // passed. The loop lock must be held; the caller re-checks what it waits for.
    bool waitLocked(pa_usec_t deadline) {
        const pa_usec_t now = pa_rtclock_now();
        if (now >= deadline) return false;
        pa_time_event* wake = newTimer(
            deadline - now,
            [](pa_mainloop_api*, pa_time_event*, const timeval*, void* self) { static_cast<PulseAudioPort*>(self)->signal(); },
            this);
        pa_threaded_mainloop_wait(loop_);
        freeTimer(wake);
        return true;
    }

    // Connects when needed and waits until the context is ready and subscribed; the loop lock must
    // be held. Threads that call at the same time wait for one connection; only a context that has
    // died is replaced.
    AudioStatus connectLocked() {
        if (pa_threaded_mainloop_in_thread(loop_)) return -PA_ERR_BADSTATE;
        const pa_usec_t until = deadline();
        std::uint64_t waitedOn = 0;
        for (;;) {
            if (context_ != nullptr && contextReady_) return kAudioOK;
            if (context_ != nullptr && isGood(pa_context_get_state(context_))) {
                waitedOn = generation_;
                if (!waitLocked(until)) return -PA_ERR_TIMEOUT;
                continue;
            }
            // The connection this call waited for failed: report it instead of trying again.
            if (waitedOn != 0 && waitedOn == generation_) {
                AudioStatus s = statusFor(context_ != nullptr ? pa_context_errno(context_) : PA_ERR_CONNECTIONTERMINATED);
                dropContext();
                return s;
            }
            if (AudioStatus s = beginConnectLocked()) return s;
            waitedOn = generation_;
        }
    }

    // Starts connecting a new context; the mainloop thread subscribes and reads the defaults once
    // it is ready.
    AudioStatus beginConnectLocked() {
        dropContext();
        pa_proplist* props = pa_proplist_new();
        pa_proplist_sets(props, PA_PROP_APPLICATION_NAME, "Tavik");
        context_ = pa_context_new_with_proplist(pa_threaded_mainloop_get_api(loop_), "Tavik", props);
        pa_proplist_free(props);
        if (context_ == nullptr) return -PA_ERR_INTERNAL;
        ++generation_;
        pa_context_set_state_callback(
            context_, [](pa_context* context, void* self) { static_cast<PulseAudioPort*>(self)->onContextState(context); },
            this);
        pa_context_set_subscribe_callback(
            context_,
            [](pa_context*, pa_subscription_event_type_t type, std::uint32_t index, void* self) {
                static_cast<PulseAudioPort*>(self)->onEvent(type, index);
            },
            this);
        if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
            AudioStatus s = statusFor(pa_context_errno(context_));
            dropContext();
            return s;
        }
        return kAudioOK;
    }

    // Mainloop thread.
    void onContextState(pa_context* context) {
        const pa_context_state_t state = pa_context_get_state(context);
        if (state == PA_CONTEXT_READY) {
            auto mask = static_cast<pa_subscription_mask_t>(PA_SUBSCRIPTION_MASK_SINK | PA_SUBSCRIPTION_MASK_SOURCE |
                                                            PA_SUBSCRIPTION_MASK_SINK_INPUT | PA_SUBSCRIPTION_MASK_SERVER);
            release(pa_context_subscribe(context, mask, nullptr, nullptr));
            // Answered after the subscription: the context is ready for callers once the defaults are known.
            release(pa_context_get_server_info(
                context,
                [](pa_context*, const pa_server_info* info, void* self) {
                    auto* port = static_cast<PulseAudioPort*>(self);
                    if (info != nullptr) {
                        port->defaultSink_ = orEmpty(info->default_sink_name);
                        port->defaultSource_ = orEmpty(info->default_source_name);
                    }
                    port->contextReady_ = true;
                    port->signal();
                },
                this));
        } else if (!isGood(state)) {
            contextReady_ = false;
            onContextLost();
        }
        signal();
    }

    // Waits for an operation, at most until the port's deadline; the loop lock must be held. An
    // operation that its context dropped (the server went away) is a failure, not a success.
    AudioStatus await(pa_operation* op) {
        if (op == nullptr) return statusFor(pa_context_errno(context_));
        const pa_usec_t until = deadline();
        AudioStatus status = kAudioOK;
        while (pa_operation_get_state(op) == PA_OPERATION_RUNNING) {
            if (!waitLocked(until)) {
                pa_operation_cancel(op); // its callback, which points into the caller's frame, never runs now
                status = -PA_ERR_TIMEOUT;
                break;
            }
        }
        if (status == kAudioOK && pa_operation_get_state(op) == PA_OPERATION_CANCELLED) {
            status = -PA_ERR_CONNECTIONTERMINATED;
        }
        pa_operation_unref(op);
        return status;
    }

    // A query that fails or times out keeps the defaults known before: taking them for empty would
    // end running captures with a false change of device.
    AudioStatus refreshDefaultsLocked() {
        struct Result {
            PulseAudioPort* port;
            bool answered = false;
            std::string sink, source;
        } result{this, false, {}, {}};
        AudioStatus s = await(pa_context_get_server_info(
            context_,
            [](pa_context*, const pa_server_info* info, void* data) {
                auto* r = static_cast<Result*>(data);
                if (info != nullptr) {
                    r->answered = true;
                    r->sink = orEmpty(info->default_sink_name);
                    r->source = orEmpty(info->default_source_name);
                }
                r->port->signal();
            },
            &result));
        if (s == kAudioOK && result.answered) {
            defaultSink_ = std::move(result.sink);
            defaultSource_ = std::move(result.source);
        }
        return s;
    }

    // Runs an info query (`start(callback, data)`) and waits for its end: the items it lists are
    // appended to `items`; `failed` tells whether it ended with an error. The loop lock must be held.
    template <class PaInfo, class Info, class Start>
    AudioStatus listLocked(std::vector<Info>& items, bool& failed, Start start) {
        struct Result {
            PulseAudioPort* port;
            std::vector<Info>* items;
            bool failed;
        } result{this, &items, false};
        void (*callback)(pa_context*, const PaInfo*, int, void*) = [](pa_context*, const PaInfo* info, int eol,
                                                                      void* data) {
            auto* r = static_cast<Result*>(data);
            if (eol == 0 && info != nullptr) {
                fill(r->items->emplace_back(), info);
                return;
            }
            if (eol < 0) r->failed = true;
            r->port->signal();
        };
        AudioStatus s = await(start(callback, &result));
        failed = result.failed;
        return s;
    }

    // One source or sink: kAudioUnknownObject when the query names none.
    template <class PaInfo, class Info, class Start>
    AudioStatus lookupLocked(Info& out, Start start) {
        std::vector<Info> found;
        bool failed = false;
        if (AudioStatus s = listLocked<PaInfo>(found, failed, start)) return s;
        if (found.empty()) return kAudioUnknownObject;
        out = std::move(found.back());
        return kAudioOK;
    }

    AudioStatus sourcesLocked(std::vector<SourceInfo>& sources) {
        bool failed = false;
        AudioStatus s = listLocked<pa_source_info>(sources, failed, [this](auto callback, void* data) {
            return pa_context_get_source_info_list(context_, callback, data);
        });
        if (s == kAudioOK && failed) return statusFor(pa_context_errno(context_));
        return s;
    }

    AudioStatus sourceLocked(std::optional<std::uint32_t> index, const std::string& name, SourceInfo& out) {
        return lookupLocked<pa_source_info>(out, [&](auto callback, void* data) {
            return index ? pa_context_get_source_info_by_index(context_, *index, callback, data)
                         : pa_context_get_source_info_by_name(context_, name.c_str(), callback, data);
        });
    }

    AudioStatus sinkLocked(std::optional<std::uint32_t> index, const std::string& name, SinkInfo& out) {
        return lookupLocked<pa_sink_info>(out, [&](auto callback, void* data) {
            return index ? pa_context_get_sink_info_by_index(context_, *index, callback, data)
                         : pa_context_get_sink_info_by_name(context_, name.c_str(), callback, data);
        });
    }

    // A source by its object identifier; the loop lock must be held.
    AudioStatus sourceByIDLocked(AudioObjectID device, SourceInfo& info) {
        if (device < kSourceBase || device >= kSinkBase) return kAudioUnknownObject;
        if (AudioStatus s = connectLocked()) return s;
        return sourceLocked(device - kSourceBase, {}, info);
    }

    // Creates a float record stream and waits until it runs; the loop lock must be held.
    AudioStatus openRecordStream(RecordStream& rs, const char* name, double rate, std::uint32_t channels,
                                 const std::string& source, std::optional<std::uint32_t> monitorOf,
                                 std::uint32_t fragmentFrames, pa_stream_request_cb_t onRead, void* readData,
                                 bool wait) {
        if (context_ == nullptr) return -PA_ERR_BADSTATE;
        pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, static_cast<std::uint32_t>(rate), static_cast<std::uint8_t>(channels)};
        pa_channel_map map;
        pa_channel_map_init_extend(&map, channels, PA_CHANNEL_MAP_DEFAULT);
        rs.stream = pa_stream_new(context_, name, &spec, &map);
        if (rs.stream == nullptr) return statusFor(pa_context_errno(context_));
        rs.port = this;
        rs.channels = channels;
        rs.closing = false;
        if (monitorOf && pa_stream_set_monitor_stream(rs.stream, *monitorOf) < 0) {
            AudioStatus s = statusFor(pa_context_errno(context_));
            pa_stream_unref(rs.stream);
            rs.stream = nullptr;
            return s;
        }
        pa_stream_set_read_callback(rs.stream, onRead, readData);
        pa_stream_set_state_callback(rs.stream, onStreamState, &rs);
        pa_buffer_attr attr;
        std::memset(&attr, 0xff, sizeof attr);
        attr.fragsize = fragmentFrames * channels * static_cast<std::uint32_t>(sizeof(float));
        attr.maxlength = static_cast<std::uint32_t>(kRecordBufferSeconds * rate) * channels * static_cast<std::uint32_t>(sizeof(float));
        rs.loss = LossWatch();
        auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | (monitorOf ? PA_STREAM_DONT_MOVE : 0));
        if (pa_stream_connect_record(rs.stream, source.empty() ? nullptr : source.c_str(), &attr, flags) < 0) {
            AudioStatus s = statusFor(pa_context_errno(context_));
            closeRecordStream(rs);
            return s;
        }
        if (!wait) return kAudioOK;
        const pa_usec_t until = deadline();
        pa_stream* const opened = rs.stream;
        for (;;) {
            // Another thread closed the stream while this one waited (a stop during the start).
            if (rs.stream != opened) return -PA_ERR_KILLED;
            const pa_stream_state_t state = pa_stream_get_state(rs.stream);
            if (state == PA_STREAM_READY) return kAudioOK;
            AudioStatus s = kAudioOK;
            if (!isGood(state)) {
                s = statusFor(pa_context_errno(context_));
            } else if (!waitLocked(until)) {
                s = -PA_ERR_TIMEOUT;
            }
            if (s != kAudioOK) {
                closeRecordStream(rs);
                return s;
            }
        }
    }

    // Mainloop thread: wakes waiters, and tells the owner when a connected stream has died.
    static void onStreamState(pa_stream* stream, void* data) {
        auto* rs = static_cast<RecordStream*>(data);
        rs->port->signal();
        const pa_stream_state_t state = pa_stream_get_state(stream);
        if ((state == PA_STREAM_FAILED || state == PA_STREAM_TERMINATED) && !rs->closing && rs->died) {
            auto died = rs->died; // the owner may close and free the stream
            died();
        }
    }

    void closeRecordStream(RecordStream& rs) {
        if (rs.stream == nullptr) return;
        rs.closing = true;
        signal(); // a start waiting for this stream sees it gone instead of waiting out its deadline
        pa_stream_set_read_callback(rs.stream, nullptr, nullptr);
        pa_stream_set_state_callback(rs.stream, nullptr, nullptr);
        pa_stream_set_moved_callback(rs.stream, nullptr, nullptr);
        if (PA_STREAM_IS_GOOD(pa_stream_get_state(rs.stream))) pa_stream_disconnect(rs.stream);
        pa_stream_unref(rs.stream);
        rs.stream = nullptr;
    }

    // --- events (mainloop thread) -----------------------------------------------
    void onEvent(pa_subscription_event_type_t type, std::uint32_t index);
    void fireLocked(AudioObjectID object, AudioProperty property) {
        for (auto& [id, listener] : listeners_) {
            if (listener.object == object && listener.property == property) (*listener.handler)();
        }
    }

    // --- AudioPort -----------------------------------------------------------------
    MicrophoneAuthorization microphoneAuthorization() override { return MicrophoneAuthorization::authorized; }
    void requestMicrophoneAccess(std::function<void(bool)> completion) override { completion(true); }

    AudioStatus deviceListSize(std::uint32_t& bytes) override {
        Lock lock(loop_);
        if (AudioStatus s = connectLocked()) return s;
        std::vector<SourceInfo> sources;
        if (AudioStatus s = sourcesLocked(sources)) return s;
        deviceSnapshot_.clear();
        for (auto& source : sources)
            deviceSnapshot_.push_back(kSourceBase + source.index);
        bytes = static_cast<std::uint32_t>(deviceSnapshot_.size() * sizeof(AudioObjectID));
        return kAudioOK;
    }

    AudioStatus readDeviceList(std::vector<AudioObjectID>& ids) override {
        Lock lock(loop_);
        for (std::size_t i = 0; i < ids.size() && i < deviceSnapshot_.size(); ++i)
            ids[i] = deviceSnapshot_[i];
        return kAudioOK;
    }

    AudioStatus sourceByID(AudioObjectID device, SourceInfo& info) {
        Lock lock(loop_);
        return sourceByIDLocked(device, info);
    }

    AudioStatus inputStreamsSize(AudioObjectID device, std::uint32_t& bytes) override {
        SourceInfo info;
        if (AudioStatus s = sourceByID(device, info)) return s;
        bytes = info.monitor ? 0 : 8; // monitors of outputs are no inputs
        return kAudioOK;
    }

    std::optional<std::string> deviceName(AudioObjectID device) override {
        SourceInfo info;
        if (sourceByID(device, info) != kAudioOK || info.description.empty()) return std::nullopt;
        return info.description;
    }

    std::optional<std::string> deviceUID(AudioObjectID device) override {
        SourceInfo info;
        if (sourceByID(device, info) != kAudioOK || info.name.empty()) return std::nullopt;
        return info.name;
    }

    std::unique_ptr<AudioInputEngine> makeInputEngine() override;

    AudioStatus createProcessTap(const TapDescription& description, AudioObjectID& tap) override {
        Lock lock(loop_);
        if (AudioStatus s = connectLocked()) return s;
        if (AudioStatus s = refreshDefaultsLocked()) return s;
        SinkInfo sink;
        if (AudioStatus s = sinkLocked(std::nullopt, defaultSink_, sink)) return s;
        tap = kTapBase + nextObject_++;
        Tap& t = taps_[tap];
        t.description = description;
        t.format = TapFormat{static_cast<double>(sink.spec.rate), true, true, false, 32, sink.spec.channels};
        t.monitorSource = sink.monitorSource;
        t.sink = sink.index;
        return kAudioOK;
    }

    AudioStatus readTapFormat(AudioObjectID tap, TapFormat& format) override {
        Lock lock(loop_);
        auto it = taps_.find(tap);
        if (it == taps_.end()) return kAudioUnknownObject;
        format = it->second.format;
        return kAudioOK;
    }

    AudioStatus writeTapDescription(AudioObjectID tap, const TapDescription& description) override;

    AudioStatus destroyProcessTap(AudioObjectID tap) override {
        Lock lock(loop_);
        return taps_.erase(tap) ? kAudioOK : kAudioUnknownObject;
    }

    AudioStatus defaultOutputDevice(AudioObjectID& device) override {
        Lock lock(loop_);
        if (AudioStatus s = connectLocked()) return s;
        if (AudioStatus s = refreshDefaultsLocked()) return s;
        device = 0;
        if (defaultSink_.empty()) return kAudioOK;
        SinkInfo sink;
        if (sinkLocked(std::nullopt, defaultSink_, sink) == kAudioOK) device = kSinkBase + sink.index;
        return kAudioOK;
    }

    AudioStatus createCaptureDevice(const CaptureDeviceDescription& description, AudioObjectID& device) override;
    AudioStatus destroyCaptureDevice(AudioObjectID device) override;
    AudioStatus createInputCallback(AudioObjectID device, InputCallback callback, IOProcID& io) override;
    AudioStatus destroyInputCallback(AudioObjectID device, IOProcID io) override;
    AudioStatus startDevice(AudioObjectID device, IOProcID io) override;
    AudioStatus stopDevice(AudioObjectID device, IOProcID io) override;

    AudioStatus addListener(AudioObjectID object, AudioProperty property, std::function<void()> handler,
                            ListenerID& listener) override {
        Lock lock(loop_);
        if (AudioStatus s = connectLocked()) return s;
        listener = nextID_++;
        listeners_[listener] = Listener{object, property, std::make_shared<std::function<void()>>(std::move(handler))};
        return kAudioOK;
    }

    AudioStatus removeListener(AudioObjectID, AudioProperty, ListenerID listener) override {
        Lock lock(loop_);
        return listeners_.erase(listener) ? kAudioOK : kAudioUnknownObject;
    }

    std::vector<RunningApplication> runningApplications() override {
        std::vector<RunningApplication> result;
        for (auto& [pid, exe] : scanProcesses())
            result.push_back(applicationOf(exe));
        return result;
    }

    std::optional<std::string> ownApplicationID() override {
        std::string exe = readLink("/proc/self/exe");
        if (exe.empty()) return std::nullopt;
        return exe;
    }

    // Found by process, as the per-application capture finds the streams it records.
    std::vector<SoundServerClient> soundServerClients() override {
        std::vector<ClientInfo> clients;
        {
            Lock lock(loop_);
            if (connectLocked() != kAudioOK) return {};
            bool failed = false;
            listLocked<pa_client_info>(clients, failed, [this](auto callback, void* data) {
                return pa_context_get_client_info_list(context_, callback, data);
            });
        }
        std::vector<SoundServerClient> result;
        for (const ClientInfo& client : clients) {
            std::string exe = client.pid != 0 ? processExecutable(client.pid) : std::string();
            if (!exe.empty()) result.push_back({std::move(exe), client.name});
        }
        return result;
    }

    std::string resolvePath(const std::string& path) override {
        char buffer[PATH_MAX];
        if (::realpath(path.c_str(), buffer) == nullptr) return path;
        return buffer;
    }

    Observation observeApplications(std::function<void(const ApplicationChanges&)> handler) override {
        Lock lock(loop_);
        const std::uint64_t token = nextID_++;
        observers_[token] = std::make_shared<std::function<void(const ApplicationChanges&)>>(std::move(handler));
        // The scan runs on the mainloop's timer alone: it needs no server, so this never waits on one.
        if (scanTimer_ == nullptr) {
            processes_ = scanProcesses();
            scanTimer_ = newTimer(
                kProcessScanInterval,
                [](pa_mainloop_api*, pa_time_event*, const struct timeval*, void* self) {
                    static_cast<PulseAudioPort*>(self)->scanForChanges();
                },
                this);
        }
        return Observation([weak = weak_from_this(), token] {
            if (auto self = weak.lock()) self->removeApplicationObserver(token);
        });
    }

    void removeApplicationObserver(std::uint64_t token) {
        Lock lock(loop_);
        observers_.erase(token);
        if (observers_.empty()) freeTimer(scanTimer_);
    }

    void scanForChanges() {
        auto now = scanProcesses();
        ApplicationChanges changes;
        for (auto& [pid, exe] : processes_) {
            auto it = now.find(pid);
            if (it == now.end() || it->second != exe) changes.terminated.push_back(applicationOf(exe));
        }
        for (auto& [pid, exe] : now) {
            auto it = processes_.find(pid);
            if (it == processes_.end() || it->second != exe) changes.launched.push_back(applicationOf(exe));
        }
        processes_ = std::move(now);
        if (!changes.launched.empty() || !changes.terminated.empty()) {
            auto observers = observers_;
            for (auto& [token, handler] : observers)
                (*handler)(changes);
        }
        if (scanTimer_ != nullptr) restartTimer(scanTimer_, kProcessScanInterval);
    }

    // --- state shared with engines and devices (loop lock) -------------------------
    struct Tap {
        TapDescription description;
        TapFormat format;
        std::string monitorSource;
        std::uint32_t sink = PA_INVALID_INDEX;
    };
    struct Listener {
        AudioObjectID object;
        AudioProperty property;
        std::shared_ptr<std::function<void()>> handler;
    };

    std::set<PulseInputEngine*> engines_;
    std::map<AudioObjectID, std::unique_ptr<CaptureDevice>> devices_;
    std::map<AudioObjectID, Tap> taps_;
    std::string defaultSink_;
    std::string defaultSource_;

private:
    const pa_usec_t timeout_;
    pa_threaded_mainloop* loop_ = nullptr;
    pa_context* context_ = nullptr;
    bool contextReady_ = false;
    std::uint64_t generation_ = 0; // of context_
    std::vector<AudioObjectID> deviceSnapshot_;
    std::map<ListenerID, Listener> listeners_;
    std::map<std::uint64_t, std::shared_ptr<std::function<void(const ApplicationChanges&)>>> observers_;
    std::map<std::uint32_t, std::string> processes_;
    pa_time_event* scanTimer_ = nullptr;
    std::uint32_t nextObject_ = 1;
    std::uint64_t nextID_ = 1;

    void closeDevices();
    void onContextLost();
    void onServerChanged();
    void onSinkInput(pa_subscription_event_type_t kind, std::uint32_t index);
};

} // namespace tavik::platform::pulse
