#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Async/Task.hpp"
#include "Audio/AudioIngress.hpp"
#include "Mailbox/Mailbox.hpp"
#include "Records/CaptionRecords.hpp"
#include "audio/AudioPort.h"

namespace TavikServices {

// The list of application identifiers a tap takes: in whole-system mode this program's own
// identifier (to exclude it), in application mode the application and its helpers (processes
// whose executable lies inside its install folder), sorted. Throws "capture_application" when the
// application is not running.
std::vector<std::string> captureBundleIdentifiers(tavik::platform::AudioPort& port,
                                                  const std::optional<std::string>& application);

// What ends an application capture's blocks once the application no longer runs: code
// "capture_application", reason "application_ended". The end of what it plays, however it ended,
// not a failure of the capture.
ServiceError capturedApplicationEnded();
bool isCapturedApplicationEnd(const std::exception_ptr& error);

// Watches for the termination of one application; removal is explicit.
class AudioApplicationObserver {
public:
    AudioApplicationObserver(std::shared_ptr<tavik::platform::AudioPort> port, std::string application,
                             std::function<void()> handler);
    void remove();

private:
    std::shared_ptr<tavik::platform::AudioPort> port_;
    tavik::platform::Observation observation_;
};

// Does the hardware work of a system or application audio capture: a process tap, a private
// capture device holding it, an ingress sized to the tap's format and an input callback feeding it.
// Device and format changes end the block stream; stop tears everything down in reverse order.
class SystemAudioDriver : public std::enable_shared_from_this<SystemAudioDriver> {
public:
    struct Context {
        std::shared_ptr<tavik::platform::AudioPort> port;
        ExecutorRef executor; // the driver's serial executor
        ExecutorRef main;     // where process lists and the application observer are handled
    };

    SystemAudioDriver(Mailbox<PCMBlock> blocks, std::optional<std::string> application, Context context);

    // Returns when the capture device runs. On failure everything built is torn down and the
    // blocks are finished with the error.
    Async<void> start();
    // Idempotent tear-down; raises the first error.
    Async<void> stop();
    // Recomputes the tapped applications (application mode).
    Async<void> updateProcesses();

    static ServiceError statusError(tavik::platform::AudioStatus status, const std::string& operation);

    // The process-wide serial executor of every driver ("tavik.system-audio-control").
    static ExecutorRef controlExecutor();

private:
    struct Registered {
        tavik::platform::AudioObjectID object;
        tavik::platform::AudioProperty property;
        tavik::platform::ListenerID listener;
    };

    Async<void> build();
    Async<std::exception_ptr> teardown();
    Async<void> observe(tavik::platform::AudioObjectID object, tavik::platform::AudioProperty property,
                        std::function<void(SystemAudioDriver&)> handler);
    // Ends the block stream with `error` unless the capture has ended.
    void fail(std::exception_ptr error);
    void fail(const ServiceError& error) { fail(std::make_exception_ptr(error)); }
    // Removes the application observer on the main executor, where it was made.
    Async<void> dropApplicationObserver();

    Mailbox<PCMBlock> blocks_;
    std::optional<std::string> application_;
    Context context_;
    tavik::platform::AudioObjectID tap_ = 0;
    tavik::platform::AudioObjectID device_ = 0;
    std::optional<tavik::platform::IOProcID> io_;
    std::shared_ptr<AudioIngress> ingress_;
    std::vector<Registered> listeners_;
    std::shared_ptr<AudioApplicationObserver> applicationObserver_;
    std::optional<tavik::platform::TapDescription> description_;
    bool ended_ = false;
    bool started_ = false;
};

} // namespace TavikServices
