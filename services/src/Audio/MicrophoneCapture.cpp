/*
 * Opens an input device and routes its tap buffers into an AudioIngress, which fills the block
 * mailbox. Both start and stop switch to the main executor before they touch the engine, the
 * ingress and the ended flag, while calls that may wait on the sound server go through callPort. A
 * stop can run while start is suspended, so start looks at the ended flag again after the
 * permission request, after reading the format and after starting the engine. The engine and
 * ingress become members before the engine starts, which lets such a stop close them.
 */
#include "Audio/MicrophoneCapture.hpp"

#include <algorithm>

#include "Async/Executors.hpp"
#include "Audio/AudioDevices.hpp"

namespace TavikServices {

using namespace tavik::platform;

namespace {

ServiceError permissionError() { return ServiceError("microphone_permission", "Microphone access is not authorized"); }

} // namespace

ExecutorRef defaultMainExecutor() {
    // Captures that are given no executor share this one, created on first use.
    static const ExecutorRef main = SerialExecutor::make();
    return main;
}

MicrophoneCapture::MicrophoneCapture(std::optional<std::uint32_t> deviceID, Options options)
    : port_(options.port ? std::move(options.port) : defaultAudioPort()),
      main_(options.main ? std::move(options.main) : defaultMainExecutor()),
      deviceID_(deviceID) {}

// Turns the permission callback into something that can be awaited, through a mailbox of one slot.
// Finishing it after the offer also wakes the waiter when no value got in, and a missing answer
// counts as a refusal.
Async<bool> MicrophoneCapture::requestAccess(std::shared_ptr<AudioPort> port) {
    Mailbox<bool> answer(1);
    port->requestMicrophoneAccess([answer](bool granted) {
        try {
            answer.offer(granted);
        } catch (...) {
        }
        answer.finish();
    });
    try {
        auto granted = co_await answer.next();
        co_return granted.value_or(false);
    } catch (...) {
        co_return false;
    }
}

Async<void> MicrophoneCapture::start() {
    co_await switchTo(main_);
    if (engine_ || ended_) throw ServiceError("capture_lifecycle", "Create a new microphone source for each session");
    switch (port_->microphoneAuthorization()) {
    case MicrophoneAuthorization::authorized:
        break;
    case MicrophoneAuthorization::notDetermined: {
        const bool granted = co_await requestAccess(port_);
        // Checked before the answer, so a cancelled start reports cancellation rather than a
        // denied permission.
        checkCancellation();
        if (!granted) throw permissionError();
        break;
    }
    case MicrophoneAuthorization::denied:
    case MicrophoneAuthorization::restricted:
        checkCancellation();
        throw permissionError();
    }
    checkCancellation();
    if (ended_) throw TaskCancelled(); // stopped while the permission request was pending

    // Everything that waits on the sound server runs on the port-call pool, off the main executor.
    auto port = port_;
    std::shared_ptr<AudioInputEngine> engine = port->makeInputEngine();
    const auto deviceID = deviceID_;
    // The closure holds copies of the port, engine and device id, so it does not touch members
    // while it runs off the main executor.
    auto chooseDevice = [port, engine, deviceID] {
        // Without a chosen id the engine keeps the input it already has.
        if (!deviceID) return;
        auto devices = AudioDevices::inputs(*port);
        const bool listed = std::any_of(devices.begin(), devices.end(),
                                        [&](const AudioInputDevice& d) { return d.id() == *deviceID; });
        if (!listed || !engine->hasInputUnit()) {
            throw ServiceError("microphone_device", "Selected input device is unavailable",
                               std::string("microphone_unavailable"));
        }
        if (engine->selectDevice(*deviceID) != kAudioOK) {
            throw ServiceError("microphone_device", "Cannot select the input device",
                               std::string("microphone_select_failed"));
        }
    };
    co_await callPort(chooseDevice);
    // A format that cannot be read is no format fault: the sound server or the input is out of
    // reach, and the failure says which, as the device list says it.
    auto readFormat = [port, engine] {
        InputFormat format;
        if (engine->inputFormat(format) == kAudioOK) return format;
        AudioDevices::inputs(*port); // throws "audio_devices" when the sound server cannot be asked
        throw ServiceError("microphone_device", "The input device cannot be reached", std::string("microphone_unavailable"));
    };
    const InputFormat format = co_await callPort(readFormat);
    // No engine has been stored yet, so a stop that ran earlier had nothing to close; going on
    // would open the microphone after it.
    if (ended_) throw TaskCancelled(); // stopped meanwhile
    auto ingress = AudioIngress::make(format.channels, blocks_, format.sampleRate);
    engine_ = engine;
    ingress_ = ingress;
    // The tap and the change handler each share ownership of the ingress, so it stays alive as
    // long as either is installed.
    engine_->installTap(2048, [ingress](const TapBuffer& buffer) { ingress->receive(buffer); });
    engine_->setConfigurationChangeHandler([ingress] {
        ingress->fail(ServiceError("audio_device_changed", "Microphone device configuration changed; restart capture",
                                   std::string("microphone_changed")));
    });

    struct Started {
        AudioStatus status;
        std::string message;
    };
    auto startEngine = [engine] {
        Started started{kAudioOK, {}};
        started.status = engine->start(started.message);
        return started;
    };
    const Started started = co_await callPort(startEngine);
    // A stop that ran meanwhile has closed the engine and finished the blocks.
    if (ended_) {
        // That stop may have reached the engine before the start call did. engine_ is already null
        // then, so the local reference is used to stop it again.
        engine->stop();
        throw TaskCancelled();
    }
    // When the engine failed and the task was cancelled as well, the engine error is the one
    // reported.
    if (started.status != kAudioOK || isCancelled()) {
        std::exception_ptr error =
            started.status != kAudioOK
                ? std::make_exception_ptr(ServiceError("audio_engine", started.message, std::nullopt,
                                                       ServiceError::Arguments{{"operation", "start_engine"},
                                                                               {"status", std::to_string(started.status)}}))
                : std::make_exception_ptr(TaskCancelled());
        closeEngine();
        // Consumers of the blocks get the same error as the caller of start. ingress_ stays set,
        // so a later stop still awaits its finish.
        ingress->fail(error);
        std::rethrow_exception(error);
    }
}

// Needs a non-null engine_. The reset afterwards tells a pending start and a later stop that the
// engine is closed.
void MicrophoneCapture::closeEngine() {
    engine_->removeTap();
    engine_->stop();
    engine_.reset();
}

Async<void> MicrophoneCapture::stop() {
    co_await switchTo(main_);
    if (ended_) co_return;
    // Set before the first wait below, so a second stop returns at once and a suspended start
    // notices it.
    ended_ = true;
    if (engine_) {
        // Cleared first, so a configuration change reported during closing no longer fails the
        // ingress.
        engine_->setConfigurationChangeHandler(nullptr);
        closeEngine();
    }
    if (ingress_) {
        co_await ingress_->finish();
        ingress_.reset();
    }
    // Needed when the stop came before any ingress existed and nothing else would end the mailbox.
    blocks_.finish();
}

} // namespace TavikServices
