/*
 * Builds, watches and tears down the chain that carries system audio: a process tap, a capture
 * device holding it, an input callback, and the ingress that the callback feeds. start() runs
 * build() and undoes a partial result through teardown(), which stop() uses too. The driver's
 * fields are worked on in its own executor, with hops to the main executor for process lists and
 * the application observer. A stop can run while the start is suspended, so ended_ is checked
 * again after waits. Property listeners hold weak references and lead to fail() or
 * updateProcesses().
 */
#include "Audio/SystemAudioDriver.hpp"

#include "Audio/AudioDevices.hpp"

#include <algorithm>
#include <cmath>
#include <random>

#include "Async/Executors.hpp"

namespace TavikServices {

using namespace tavik::platform;

namespace {

// Formats 128 random bits as a version 4 UUID. The generator is shared by all callers, so both
// halves are drawn under the lock.
std::string newUUID() {
    static std::mutex mutex;
    static std::mt19937_64 random{std::random_device{}()};
    std::uint64_t high = 0;
    std::uint64_t low = 0;
    {
        std::lock_guard lock(mutex);
        high = random();
        low = random();
    }
    // Sets the version digit to 4 and the top two variant bits to binary 10: a third group of ABCD
    // becomes 4BCD, and a fourth group of 1234 becomes 9234.
    high = (high & 0xFFFFFFFFFFFF0FFFULL) | 0x0000000000004000ULL;
    low = (low & 0x3FFFFFFFFFFFFFFFULL) | 0x8000000000000000ULL;
    // 32 hex digits, 4 hyphens and the terminating null.
    char text[37];
    std::snprintf(text, sizeof text, "%08X-%04X-%04X-%04X-%012llX", static_cast<unsigned>(high >> 32),
                  static_cast<unsigned>((high >> 16) & 0xFFFF), static_cast<unsigned>(high & 0xFFFF),
                  static_cast<unsigned>(low >> 48), static_cast<unsigned long long>(low & 0xFFFFFFFFFFFFULL));
    return text;
}

ServiceError applicationNotRunning() {
    return ServiceError("capture_application", "The chosen application is not running; open it and start again");
}

} // namespace

ServiceError capturedApplicationEnded() {
    return ServiceError("capture_application", "The captured application ended", std::string("application_ended"));
}

bool isCapturedApplicationEnd(const std::exception_ptr& error) {
    return isServiceError(error, "capture_application", "application_ended");
}

std::vector<std::string> captureBundleIdentifiers(AudioPort& port, const std::optional<std::string>& application) {
    if (!application) {
        auto own = port.ownApplicationID();
        if (own) return {*own};
        return {};
    }
    const auto running = port.runningApplications();
    auto chosen = std::find_if(running.begin(), running.end(),
                               [&](const RunningApplication& a) { return a.id == *application; });
    // An application without a location counts as not running, because its helpers are found by
    // that folder.
    if (chosen == running.end() || !chosen->location) throw applicationNotRunning();
    // The trailing slash keeps sibling folders out: for /opt/player, the file /opt/player/helper
    // matches and /opt/player2/helper does not.
    const std::string root = port.resolvePath(*chosen->location) + "/";
    std::vector<std::string> identifiers{*application};
    for (const auto& app : running) {
        if (!app.id || !app.location) continue;
        // A helper is a program whose file lies inside the application's folder.
        const std::string path = port.resolvePath(app.executable ? *app.executable : *app.location);
        if (path.compare(0, root.size(), root) == 0) identifiers.push_back(*app.id);
    }
    // The chosen application is listed up front and can match its own folder again, so duplicates
    // are expected. Sorted and unique, two lists for the same set compare equal, which
    // updateProcesses() relies on.
    std::sort(identifiers.begin(), identifiers.end());
    identifiers.erase(std::unique(identifiers.begin(), identifiers.end()), identifiers.end());
    return identifiers;
}

AudioApplicationObserver::AudioApplicationObserver(std::shared_ptr<AudioPort> port, std::string application,
                                                   std::function<void()> handler)
    : port_(std::move(port)) {
    observation_ = port_->observeApplicationTermination(
        [application = std::move(application), handler = std::move(handler)](const RunningApplication& app) {
            if (app.id == application) handler();
        });
}

void AudioApplicationObserver::remove() {
    observation_.release();
}

// --- driver ----------------------------------------------------------------------------------

ExecutorRef SystemAudioDriver::controlExecutor() {
    static const ExecutorRef executor = SerialExecutor::make(); // "tavik.system-audio-control"
    return executor;
}

SystemAudioDriver::SystemAudioDriver(Mailbox<PCMBlock> blocks, std::optional<std::string> application,
                                     Context context)
    : blocks_(std::move(blocks)), application_(std::move(application)), context_(std::move(context)) {}

ServiceError SystemAudioDriver::statusError(AudioStatus status, const std::string& operation) {
    if (status == kAudioPermissionDenied) {
        return ServiceError("system_audio_permission",
                            "The sound server refused access to the system audio");
    }
    const std::string text = std::to_string(status);
    return ServiceError("system_audio_capture", "System audio capture failed at " + operation + " (status " + text + "). Check the sound source and output device, then start again",
                        std::nullopt, ServiceError::Arguments{{"operation", operation}, {"status", text}});
}

Async<void> SystemAudioDriver::observe(AudioObjectID object, AudioProperty property,
                                       std::function<void(SystemAudioDriver&)> handler) {
    // A notification does no work in the thread that delivers it: it spawns a task on the driver's
    // executor, and the handler runs there. The weak pointer keeps a listener from prolonging the
    // driver's life, and a notification that arrives after its end does nothing.
    std::weak_ptr<SystemAudioDriver> weak = weak_from_this();
    ExecutorRef executor = context_.executor;
    auto shared = std::make_shared<std::function<void(SystemAudioDriver&)>>(std::move(handler));
    auto port = context_.port;
    ListenerID listener = 0;
    auto add = [&] {
        return port->addListener(
            object, property,
            [weak, executor, shared] {
                spawn(executor, [weak, shared]() -> Async<void> {
                    if (auto driver = weak.lock()) (*shared)(*driver);
                    co_return;
                });
            },
            listener);
    };
    const AudioStatus status = co_await callPort(add);
    if (status != kAudioOK) throw statusError(status, "observe_device");
    // If a stop ran while the port call waited, its tear-down missed this entry. The caller's
    // check of ended_ then throws, and the tear-down in start() removes the listener.
    listeners_.push_back(Registered{object, property, listener});
}

void SystemAudioDriver::fail(std::exception_ptr error) {
    // Before the ingress exists there is no stream to end. Only the ingress is told here; the tap,
    // device and listeners stay until stop() releases them.
    if (ended_ || !ingress_) return;
    ingress_->fail(std::move(error));
}

Async<void> SystemAudioDriver::dropApplicationObserver() {
    // Taken from the field before the first switch, so that another tear-down running meanwhile
    // finds null and does not remove it twice.
    auto observer = std::exchange(applicationObserver_, nullptr);
    if (!observer) co_return;
    co_await switchTo(context_.main);
    observer->remove();
    co_await switchTo(context_.executor);
}

Async<void> SystemAudioDriver::start() {
    // Keeps the driver alive across the suspensions below, even if the caller lets go of it.
    auto self = shared_from_this();
    co_await switchTo(context_.executor);
    if (started_ || ended_) throw ServiceError("capture_lifecycle", "Create a new system audio source for each session");
    started_ = true;
    std::exception_ptr failure;
    try {
        co_await build();
    } catch (...) {
        failure = std::current_exception();
    }
    if (!failure) co_return;
    // Set before the tear-down, so that a later stop() returns at once and late notifications are
    // ignored.
    ended_ = true;
    // A stop that ran while the start waited has torn down what existed then; this takes the rest.
    try {
        // Tear-down errors are ignored here; the caller gets the failure that caused the
        // tear-down.
        co_await teardown();
    } catch (...) {
    }
    if (auto ingress = std::exchange(ingress_, nullptr)) ingress->fail(failure);
    blocks_.finish(failure);
    std::rethrow_exception(failure);
}

// Port calls that wait on the server run on the port-call pool; the driver's executor stays free
// (a stop may run meanwhile, hence the checks of `ended_` after each of them).
Async<void> SystemAudioDriver::build() {
    auto port = context_.port;
    checkCancellation();
    co_await switchTo(context_.main);
    std::vector<std::string> applications = captureBundleIdentifiers(*port, application_);
    co_await switchTo(context_.executor);

    TapDescription description;
    description.name = "Tavik system audio";
    description.uuid = newUUID();
    description.isPrivate = true;
    description.muted = false;
    // Decides how the application list is read: without a chosen application it names what to
    // leave out, with one it names what to capture.
    description.exclusive = !application_.has_value();
    description.processRestore = true;
    description.applications = std::move(applications);
    description_ = description;
    if (ended_) throw TaskCancelled();
    checkCancellation();

    // The call fills a local variable because it runs outside the driver's executor, where tap_
    // must not be written. The result is stored before the checks below, so that a throw still
    // leaves the tap for teardown() to destroy.
    AudioObjectID tap = 0;
    auto createTap = [&] { return port->createProcessTap(description, tap); };
    const AudioStatus tapStatus = co_await callPort(createTap);
    tap_ = tap;
    if (tapStatus != kAudioOK) throw statusError(tapStatus, "create_tap");
    if (ended_) throw TaskCancelled();
    checkCancellation();

    TapFormat format;
    if (AudioStatus s = port->readTapFormat(tap_, format)) throw statusError(s, "read_device_info");
    if (!format.linearPCM || !format.isFloat || format.bigEndian || format.bitsPerChannel != 32) {
        throw ServiceError("capture_format", "The system audio is not in a supported Float32 PCM format");
    }
    AudioObjectID output = 0;
    auto readOutput = [&] { return port->defaultOutputDevice(output); };
    if (AudioStatus s = co_await callPort(readOutput)) throw statusError(s, "read_device_info");
    if (ended_) throw TaskCancelled();
    if (output == 0) {
        throw ServiceError("audio_device", "No sound output device is available", std::string("output_unavailable"));
    }

    CaptureDeviceDescription device;
    device.name = "Tavik audio capture";
    device.uid = newUUID();
    device.isPrivate = true;
    device.stacked = false;
    device.tapAutoStart = true;
    // The device refers to the tap by its UUID, so this must be the same value the tap was created
    // with.
    device.taps.push_back({description.uuid, true});
    if (AudioStatus s = port->createCaptureDevice(device, device_)) throw statusError(s, "create_capture_device");

    checkCancellation();
    // Made only now because it needs the tap's channel count and sample rate. The callback holds
    // its own reference and so never reads the driver's field.
    ingress_ = AudioIngress::make(format.channels, blocks_, format.sampleRate);
    auto ingress = ingress_;
    IOProcID io = 0;
    AudioStatus s = port->createInputCallback(
        device_,
        [ingress](const AudioBufferList& list, const AudioTimeStamp& time) {
            // The range is checked before the cast, because converting a double that does not fit
            // into int64_t is undefined. The upper bound is 2^63: a time of 48000.7 becomes 48000,
            // while NaN, a negative time or 2^63 itself leaves the sample time empty.
            std::optional<std::int64_t> sampleTime;
            if (time.sampleTimeValid && std::isfinite(time.sampleTime) && time.sampleTime >= 0 &&
                time.sampleTime < 9223372036854775808.0) {
                sampleTime = static_cast<std::int64_t>(time.sampleTime);
            }
            ingress->receive(list, sampleTime);
        },
        io);
    if (s != kAudioOK) throw statusError(s, "create_callback");
    io_ = io;

    // The listeners are registered before the device starts, so a change during capture is
    // reported from the first block on. Each of these three ends the stream with a reason of its
    // own.
    co_await observe(kAudioSystemObject, AudioProperty::defaultOutputDevice, [](SystemAudioDriver& d) {
        d.fail(ServiceError("audio_device_changed", "The sound output device changed, so recognition stopped. Start again",
                            std::string("output_changed")));
    });
    if (ended_) throw TaskCancelled();
    co_await observe(tap_, AudioProperty::tapFormat, [](SystemAudioDriver& d) {
        d.fail(ServiceError("audio_device_changed", "The system audio format changed, so recognition stopped. Start again",
                            std::string("output_format_changed")));
    });
    if (ended_) throw TaskCancelled();
    co_await observe(output, AudioProperty::deviceIsAlive, [](SystemAudioDriver& d) {
        d.fail(ServiceError("audio_device_changed", "The sound output device's state changed. Start again",
                            std::string("output_state_changed")));
    });
    if (ended_) throw TaskCancelled();

    if (application_) {
        std::weak_ptr<SystemAudioDriver> weak = weak_from_this();
        ExecutorRef executor = context_.executor;
        co_await switchTo(context_.main);
        // Made on the main executor, where it is also removed, but stored on the driver's
        // executor. The store comes before the check of ended_, so that the tear-down in start()
        // finds the observer if a stop came in between.
        auto observer = std::make_shared<AudioApplicationObserver>(context_.port, *application_, [weak, executor] {
            if (auto driver = weak.lock()) spawn(executor, driver, &SystemAudioDriver::updateProcesses);
        });
        co_await switchTo(context_.executor);
        applicationObserver_ = observer;
        if (ended_) throw TaskCancelled();
        // Helpers can come and go while the application runs, so a changed process list also leads
        // to a new application list.
        co_await observe(kAudioSystemObject, AudioProperty::processObjectList, [](SystemAudioDriver& d) {
            spawn(d.context_.executor, d.shared_from_this(), &SystemAudioDriver::updateProcesses);
        });
        if (ended_) throw TaskCancelled();
    }

    checkCancellation();
    // A stop may set device_ to 0 while the call waits, so the call works on a copy.
    const AudioObjectID started = device_;
    auto startDevice = [&] { return port->startDevice(started, io); };
    if (AudioStatus st = co_await callPort(startDevice)) throw statusError(st, "start_capture");
    checkCancellation();
    if (ended_) throw TaskCancelled();
}

Async<void> SystemAudioDriver::updateProcesses() {
    auto self = shared_from_this();
    co_await switchTo(context_.executor);
    // An empty description means that the tap is not described yet or is already torn down. The
    // same check is repeated after the hop to the main executor, since a stop may have run
    // meanwhile.
    if (ended_ || !description_) co_return;
    co_await switchTo(context_.main);
    std::exception_ptr failure;
    std::vector<std::string> applications;
    try {
        // Throws when the chosen application is gone. That error is replaced by one with the
        // reason "application_ended", by which isCapturedApplicationEnd() tells this end from a
        // fault; other errors pass unchanged.
        applications = captureBundleIdentifiers(*context_.port, application_);
    } catch (const ServiceError& error) {
        // Killed or ended by itself, the application no longer plays anything.
        failure = std::make_exception_ptr(error.code() == "capture_application" ? capturedApplicationEnded() : error);
    } catch (...) {
        failure = std::current_exception();
    }
    co_await switchTo(context_.executor);
    if (failure) {
        fail(failure);
        co_return;
    }
    if (ended_ || !description_) co_return;
    // Many process changes do not concern the tapped set, and the tap is then left untouched.
    if (description_->applications == applications) co_return;
    description_->applications = std::move(applications);
    if (AudioStatus s = context_.port->writeTapDescription(tap_, *description_)) {
        fail(statusError(s, "update_processes"));
    }
}

Async<void> SystemAudioDriver::stop() {
    auto self = shared_from_this();
    co_await switchTo(context_.executor);
    if (ended_) co_return;
    // Set before the tear-down suspends: a second stop() returns at once, and a start still
    // waiting sees it at its next check.
    ended_ = true;
    std::exception_ptr first = co_await teardown();
    // The callback has been removed by now, so the ingress is finished after its source. It is
    // null when the stop came before build() made it.
    if (ingress_) {
        try {
            co_await ingress_->finish();
        } catch (...) {
            if (!first) first = std::current_exception();
        }
    }
    ingress_.reset();
    // Without an error the blocks end normally; otherwise readers get the same first error that is
    // raised here.
    blocks_.finish(first);
    if (first) std::rethrow_exception(first);
}

// Releases what exists now, in reverse order of building; each resource is taken from its field
// first, so a second tear-down (a start failing after a stop) releases only what came later.
// These port calls never wait on the server. Returns the first error.
Async<std::exception_ptr> SystemAudioDriver::teardown() {
    std::exception_ptr first;
    // A failed step does not end the tear-down: the remaining resources are still released, and
    // later errors are dropped in favour of the first.
    auto keep = [&](AudioStatus status, const char* operation) {
        if (status != kAudioOK && !first) first = std::make_exception_ptr(statusError(status, operation));
    };
    AudioPort& port = *context_.port;
    co_await dropApplicationObserver();
    for (const auto& entry : std::exchange(listeners_, {})) port.removeListener(entry.object, entry.property, entry.listener);
    const AudioObjectID device = std::exchange(device_, 0);
    // Both fields are cleared whatever the outcome, but the callback can only be stopped and
    // destroyed when there is a device to name. This comes before the device itself is destroyed.
    if (auto io = std::exchange(io_, std::nullopt); device != 0 && io) {
        keep(port.stopDevice(device, *io), "stop_capture");
        keep(port.destroyInputCallback(device, *io), "remove_callback");
    }
    if (device != 0) keep(port.destroyCaptureDevice(device), "destroy_capture_device");
    // The tap goes after the device that holds it.
    if (const AudioObjectID tap = std::exchange(tap_, 0)) keep(port.destroyProcessTap(tap), "destroy_tap");
    description_.reset();
    co_return first;
}

} // namespace TavikServices
