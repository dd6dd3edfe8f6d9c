// The audio port on the PulseAudio client API (threaded mainloop).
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

namespace tavik::platform {
namespace {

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

AudioStatus statusFor(int error) {
    if (error == PA_ERR_ACCESS) return kAudioPermissionDenied;
    return error == 0 ? -PA_ERR_UNKNOWN : -error;
}

// The text of a status made by statusFor.
std::string errorText(AudioStatus status) {
    return pa_strerror(status == kAudioPermissionDenied ? PA_ERR_ACCESS : -status);
}

std::string orEmpty(const char* text) { return text != nullptr ? text : ""; }

bool isGood(pa_context_state_t state) { return PA_CONTEXT_IS_GOOD(state); }
bool isGood(pa_stream_state_t state) { return PA_STREAM_IS_GOOD(state); }

// Lets an operation run on without waiting for it; false when it could not start.
bool release(pa_operation* op) {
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

std::string readLink(const std::string& path) {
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

std::string processExecutable(std::uint32_t pid) { return readLink("/proc/" + std::to_string(pid) + "/exe"); }

// The folder an executable was installed into; programs in the shared binary
// folders have none of their own, so their location is the executable itself.
std::string installFolder(const std::string& executable) {
    auto slash = executable.rfind('/');
    if (slash == std::string::npos || slash == 0) return executable;
    std::string folder = executable.substr(0, slash);
    static const std::set<std::string> shared = {"/bin",           "/sbin",           "/usr/bin",   "/usr/sbin",
                                                 "/usr/local/bin", "/usr/local/sbin", "/usr/games", "/usr/libexec",
                                                 "/usr/lib",       "/usr/local/lib"};
    return shared.count(folder) ? executable : folder;
}

RunningApplication applicationOf(const std::string& executable) {
    return {executable, installFolder(executable), executable};
}

std::map<std::uint32_t, std::string> scanProcesses() {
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

void fill(SourceInfo& out, const pa_source_info* info) {
    out.index = info->index;
    out.name = orEmpty(info->name);
    out.description = orEmpty(info->description);
    out.monitor = info->monitor_of_sink != PA_INVALID_INDEX;
    out.spec = info->sample_spec;
}

void fill(SinkInfo& out, const pa_sink_info* info) {
    out.index = info->index;
    out.name = orEmpty(info->name);
    out.monitorSource = orEmpty(info->monitor_source_name);
    out.spec = info->sample_spec;
}

class PulseAudioPort;

double nowSeconds() { return static_cast<double>(pa_rtclock_now()) / 1e6; }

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
    explicit PulseAudioPort(PulseAudioOptions options)
        : timeout_(static_cast<pa_usec_t>(std::max<std::int64_t>(options.serverTimeout.count(), 1)) * PA_USEC_PER_MSEC) {
        loop_ = pa_threaded_mainloop_new();
        pa_threaded_mainloop_start(loop_);
    }

    ~PulseAudioPort() override {
        pa_threaded_mainloop_stop(loop_);
        closeDevices();
        freeTimer(scanTimer_);
        dropContext();
        pa_threaded_mainloop_free(loop_);
    }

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

    static void successCallback(pa_context*, int, void* self) { static_cast<PulseAudioPort*>(self)->signal(); }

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

    AudioStatus refreshDefaultsLocked() {
        struct Result {
            PulseAudioPort* port;
            std::string sink, source;
        } result{this, {}, {}};
        AudioStatus s = await(pa_context_get_server_info(
            context_,
            [](pa_context*, const pa_server_info* info, void* data) {
                auto* r = static_cast<Result*>(data);
                if (info != nullptr) {
                    r->sink = orEmpty(info->default_sink_name);
                    r->source = orEmpty(info->default_source_name);
                }
                r->port->signal();
            },
            &result));
        defaultSink_ = std::move(result.sink);
        defaultSource_ = std::move(result.source);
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

    std::string resolvePath(const std::string& path) override {
        char buffer[PATH_MAX];
        if (::realpath(path.c_str(), buffer) == nullptr) return path;
        return buffer;
    }

    ObserverToken observeApplicationTermination(std::function<void(const RunningApplication&)> handler) override {
        Lock lock(loop_);
        ObserverToken token = nextID_++;
        observers_[token] = std::make_shared<std::function<void(const RunningApplication&)>>(std::move(handler));
        if (scanTimer_ == nullptr && connectLocked() == kAudioOK) {
            processes_ = scanProcesses();
            scanTimer_ = newTimer(
                kProcessScanInterval,
                [](pa_mainloop_api*, pa_time_event*, const struct timeval*, void* self) {
                    static_cast<PulseAudioPort*>(self)->scanForTerminations();
                },
                this);
        }
        return token;
    }

    void removeApplicationObserver(ObserverToken token) override {
        Lock lock(loop_);
        observers_.erase(token);
        if (observers_.empty()) freeTimer(scanTimer_);
    }

    void scanForTerminations() {
        auto now = scanProcesses();
        for (auto& [pid, exe] : processes_) {
            auto it = now.find(pid);
            if (it != now.end() && it->second == exe) continue;
            RunningApplication gone = applicationOf(exe);
            auto observers = observers_;
            for (auto& [token, handler] : observers)
                (*handler)(gone);
        }
        processes_ = std::move(now);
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
    std::map<ObserverToken, std::shared_ptr<std::function<void(const RunningApplication&)>>> observers_;
    std::map<std::uint32_t, std::string> processes_;
    pa_time_event* scanTimer_ = nullptr;
    std::uint32_t nextObject_ = 1;
    std::uint64_t nextID_ = 1;

    void closeDevices();
    void onContextLost();
    void onServerChanged();
    void onSinkInput(pa_subscription_event_type_t kind, std::uint32_t index);
};

// --- microphone engine ------------------------------------------------------------

class PulseInputEngine final : public AudioInputEngine {
public:
    explicit PulseInputEngine(std::shared_ptr<PulseAudioPort> port) : port_(std::move(port)) {
        PulseAudioPort::Lock lock(port_->loop());
        port_->engines_.insert(this);
    }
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
        if (info.monitor) return kAudioUnknownObject;
        source_ = info;
        followsDefault_ = false;
        return kAudioOK;
    }

    InputFormat inputFormat() override {
        PulseAudioPort::Lock lock(port_->loop());
        if (source_.index == PA_INVALID_INDEX) {
            if (port_->connectLocked() != kAudioOK || port_->refreshDefaultsLocked() != kAudioOK) return {};
            if (port_->sourceLocked(std::nullopt, port_->defaultSource_, source_) != kAudioOK) return {};
            followsDefault_ = true;
        }
        return {static_cast<double>(source_.spec.rate), source_.spec.channels};
    }

    void installTap(std::uint32_t bufferFrames, TapHandler handler) override {
        PulseAudioPort::Lock lock(port_->loop());
        tapFrames_ = std::max<std::uint32_t>(bufferFrames, 1);
        tap_ = std::move(handler);
    }

    void removeTap() override {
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
        position_ = 0;
        record_.died = [this] { configurationChanged(); };
        AudioStatus s = port_->openRecordStream(record_, "Tavik microphone", source_.spec.rate, source_.spec.channels,
                                                source_.name, std::nullopt, tapFrames_, onRead, this, true);
        if (s != kAudioOK) {
            error = errorText(s);
            return s;
        }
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
        if (record_.stream == nullptr || record_.closing) return;
        if (changed_) changed_();
    }
    void sourceRemoved(std::uint32_t index) {
        if (index == source_.index) configurationChanged();
    }
    void defaultSourceChanged(const std::string& name) {
        if (followsDefault_ && name != source_.name) configurationChanged();
    }

private:
    static void onRead(pa_stream* stream, std::size_t, void* self) {
        static_cast<PulseInputEngine*>(self)->read(stream);
    }

    void read(pa_stream* stream) {
        const std::size_t frameBytes = record_.channels * sizeof(float);
        drainFragments(stream, frameBytes, [&](const float* samples, std::size_t count) {
            const auto frames = static_cast<std::int64_t>(count);
            if (samples != nullptr && tap_) {
                for (std::int64_t done = 0; done < frames;) {
                    auto n = static_cast<std::uint32_t>(std::min<std::int64_t>(frames - done, tapFrames_));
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

    std::shared_ptr<PulseAudioPort> port_;
    SourceInfo source_;
    bool followsDefault_ = false;
    RecordStream record_;
    std::uint32_t tapFrames_ = 2048;
    TapHandler tap_;
    std::function<void()> changed_;
    std::int64_t position_ = 0;
};

std::unique_ptr<AudioInputEngine> PulseAudioPort::makeInputEngine() {
    return std::make_unique<PulseInputEngine>(shared_from_this());
}

// --- capture devices ---------------------------------------------------------------

// One monitored sink input of an application tap, with its own sample queue.
struct MonitorFeed {
    CaptureDevice* device = nullptr;
    std::uint32_t sinkInput = PA_INVALID_INDEX;
    RecordStream record;
    std::vector<float> queue; // ring of frames × channels
    std::size_t head = 0;
    std::size_t frames = 0;
};

// Finds a capture device again in a late callback (it may be gone by then).
struct DeviceRef {
    PulseAudioPort* port;
    AudioObjectID id;
    CaptureDevice* get() const;
};

struct CaptureDevice {
    PulseAudioPort* port = nullptr;
    AudioObjectID id = 0;
    AudioObjectID tap = 0;
    std::optional<IOProcID> io;
    std::shared_ptr<InputCallback> callback;
    bool running = false;
    double rate = 0;
    std::uint32_t channels = 0;
    // Whole system: one monitor stream.
    RecordStream monitor;
    std::int64_t position = 0;
    // Applications: monitored sink inputs mixed on a steady clock.
    std::map<std::uint32_t, std::unique_ptr<MonitorFeed>> feeds;
    std::set<std::uint32_t> pending; // sink inputs being looked up
    pa_time_event* timer = nullptr;
    pa_usec_t clockStart = 0;
    std::int64_t emitted = 0;
    std::vector<float> mix;
    bool failed = false;

    // The capture can go on no more (its stream or the server died): tells the listeners of the
    // tapped output, as a device that is no longer alive does.
    void fail() {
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
                auto* l = static_cast<Lookup*>(data);
                if (eol == 0) {
                    l->found = info != nullptr;
                    return;
                }
                if (CaptureDevice* d = l->ref.get(); d != nullptr && l->found) d->fail();
                delete l;
            },
            lookup);
        if (!release(op)) {
            delete lookup;
            fail();
        }
    }

    bool applicationMode() const {
        auto it = port->taps_.find(tap);
        return it != port->taps_.end() && !it->second.description.exclusive;
    }

    bool wants(std::uint32_t pid) const {
        auto it = port->taps_.find(tap);
        if (it == port->taps_.end()) return false;
        const auto& apps = it->second.description.applications;
        std::string exe = processExecutable(pid);
        return !exe.empty() && std::find(apps.begin(), apps.end(), exe) != apps.end();
    }

    // Hands `frames` interleaved frames at device time `at` to the input callback.
    void deliver(const float* samples, std::uint32_t frames, std::int64_t at) {
        AudioBuffer buffer{channels, static_cast<std::uint32_t>(frames * channels * sizeof(float)), samples};
        AudioTimeStamp time{static_cast<double>(at), true};
        (*callback)(AudioBufferList{1, &buffer}, time);
    }

    static void onMonitorRead(pa_stream* stream, std::size_t, void* self) {
        auto* d = static_cast<CaptureDevice*>(self);
        drainFragments(stream, d->channels * sizeof(float), [d](const float* samples, std::size_t count) {
            auto frames = static_cast<std::uint32_t>(count);
            if (samples != nullptr && d->callback && d->running) d->deliver(samples, frames, d->position);
            d->position += frames;
        });
        d->position += d->monitor.loss.check(d->position, d->rate, nowSeconds());
    }

    static void onFeedRead(pa_stream* stream, std::size_t, void* self) {
        auto* feed = static_cast<MonitorFeed*>(self);
        const std::uint32_t channels = feed->device->channels;
        const std::size_t capacity = feed->queue.size() / channels;
        drainFragments(stream, channels * sizeof(float), [&](const float* samples, std::size_t frames) {
            for (std::size_t i = 0; i < frames; ++i) {
                if (feed->frames == capacity) { // the mixer fell behind: drop the oldest frame
                    feed->head = (feed->head + 1) % capacity;
                    --feed->frames;
                }
                std::size_t slot = (feed->head + feed->frames) % capacity;
                for (std::uint32_t c = 0; c < channels; ++c) {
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
        if (now > clockStart + kMixLag) {
            auto due = static_cast<std::int64_t>(static_cast<double>(now - clockStart - kMixLag) * rate / 1e6);
            while (emitted < due && running) {
                auto n = static_cast<std::uint32_t>(std::min<std::int64_t>(due - emitted, kMixChunk));
                std::fill(mix.begin(), mix.begin() + n * channels, 0.0f);
                for (auto& [index, feed] : feeds) {
                    const std::size_t capacity = feed->queue.size() / channels;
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
        if (timer != nullptr) port->restartTimer(timer, kMixInterval);
    }

    // Starts following a sink input when it belongs to the tapped applications.
    void consider(std::uint32_t sinkInput, std::uint32_t sink, std::optional<std::uint32_t> pid) {
        if (!running || feeds.count(sinkInput) || !pid || !wants(*pid)) return;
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
        if (port->openRecordStream(feed->record, "Tavik application audio", rate, channels, monitorSource, sinkInput,
                                   static_cast<std::uint32_t>(rate / 100), onFeedRead, feed.get(), false) == kAudioOK) {
            feeds[sinkInput] = std::move(feed);
        }
    }

    void detach(std::uint32_t sinkInput) {
        pending.erase(sinkInput);
        auto it = feeds.find(sinkInput);
        if (it == feeds.end()) return;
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
                if (eol != 0 || info == nullptr) {
                    delete ref;
                    return;
                }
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
        if (feeds.count(info->index) && (!pid || !wants(*pid))) {
            detach(info->index);
            return;
        }
        consider(info->index, info->sink, pid);
    }

    void stopLocked() {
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
        if (t.description.uuid == description.taps.front().uid) tap = id;
    }
    if (tap == 0) return kAudioUnknownObject;
    device = kDeviceBase + nextObject_++;
    auto d = std::make_unique<CaptureDevice>();
    d->port = this;
    d->id = device;
    d->tap = tap;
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
    if (d.running) return kAudioOK;
    d.failed = false;
    d.rate = tap->second.format.sampleRate;
    d.channels = tap->second.format.channels;
    d.running = true;
    if (!tap->second.description.exclusive) {
        d.mix.assign(static_cast<std::size_t>(kMixChunk) * d.channels, 0.0f);
        d.clockStart = pa_rtclock_now();
        d.emitted = 0;
        d.timer = newTimer(kMixInterval, CaptureDevice::onTimer, &d);
        d.rescan();
        return kAudioOK;
    }
    d.position = 0;
    d.monitor.died = [&d] { d.fail(); };
    AudioStatus s =
        openRecordStream(d.monitor, "Tavik system audio", d.rate, d.channels, tap->second.monitorSource, std::nullopt,
                         static_cast<std::uint32_t>(d.rate / 50), CaptureDevice::onMonitorRead, &d, true);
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

void PulseAudioPort::onEvent(pa_subscription_event_type_t type, std::uint32_t index) {
    const auto facility = type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
    const auto kind = static_cast<pa_subscription_event_type_t>(type & PA_SUBSCRIPTION_EVENT_TYPE_MASK);
    switch (facility) {
    case PA_SUBSCRIPTION_EVENT_SERVER:
        onServerChanged();
        break;
    case PA_SUBSCRIPTION_EVENT_SINK:
        if (kind == PA_SUBSCRIPTION_EVENT_REMOVE) fireLocked(kSinkBase + index, AudioProperty::deviceIsAlive);
        break;
    case PA_SUBSCRIPTION_EVENT_SOURCE:
        if (kind == PA_SUBSCRIPTION_EVENT_REMOVE) {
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
    release(pa_context_get_server_info(
        context_,
        [](pa_context*, const pa_server_info* info, void* self) {
            auto* port = static_cast<PulseAudioPort*>(self);
            if (info == nullptr) return;
            std::string sink = orEmpty(info->default_sink_name);
            std::string source = orEmpty(info->default_source_name);
            bool sinkChanged = sink != port->defaultSink_;
            bool sourceChanged = source != port->defaultSource_;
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

void PulseAudioPort::onSinkInput(pa_subscription_event_type_t kind, std::uint32_t index) {
    if (kind == PA_SUBSCRIPTION_EVENT_REMOVE) {
        for (auto& [id, device] : devices_)
            device->detach(index);
    } else if (kind == PA_SUBSCRIPTION_EVENT_NEW) {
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

} // namespace

std::shared_ptr<AudioPort> makePulseAudioPort(PulseAudioOptions options) { return std::make_shared<PulseAudioPort>(options); }

} // namespace tavik::platform
