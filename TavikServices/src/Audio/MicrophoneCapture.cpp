/*
 * Runs one microphone session from permission request to end of stream. start() settles access,
 * prepares an engine from the port, and connects its tap to an AudioIngress that is given blocks_
 * as its output; stop() takes the chain down in the opposite direction. Both switch to main_
 * first, so the engine, the ingress and the ended flag change on that executor. An object serves a
 * single session: after stop() a new start() is refused.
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
    static const ExecutorRef main = SerialExecutor::make();
    return main;
}

MicrophoneCapture::MicrophoneCapture(std::optional<std::uint32_t> deviceID, Options options)
    : port_(options.port ? std::move(options.port) : defaultAudioPort()),
      main_(options.main ? std::move(options.main) : defaultMainExecutor()),
      deviceID_(deviceID) {}

Async<bool> MicrophoneCapture::requestAccess(std::shared_ptr<AudioPort> port) {
    Mailbox<bool> answer(1);
    // The callback holds its own copy of the mailbox, so it may answer late. If offer() throws,
    // finish() still ends the wait, and the missing answer is read as a refusal.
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
    // engine_ marks a running session and ended_ a stopped one; either makes a further start() an
    // error.
    if (engine_ || ended_) throw ServiceError("capture_lifecycle", "Create a new microphone source for each session");
    switch (port_->microphoneAuthorization()) {
    case MicrophoneAuthorization::authorized:
        break;
    case MicrophoneAuthorization::notDetermined: {
        const bool granted = co_await requestAccess(port_);
        // The task may have been cancelled while the user was deciding, and cancellation takes
        // precedence over the answer.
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

    // The engine stays local until the device is selected. An exception before that leaves engine_
    // null, so stop() has no engine to close.
    auto engine = port_->makeInputEngine();
    if (deviceID_) {
        auto devices = AudioDevices::inputs(*port_);
        const bool listed = std::any_of(devices.begin(), devices.end(),
                                        [&](const AudioInputDevice& d) { return d.id() == *deviceID_; });
        if (!listed || !engine->hasInputUnit()) {
            throw ServiceError("microphone_device", "Selected input device is unavailable",
                               std::string("microphone_unavailable"));
        }
        if (engine->selectDevice(*deviceID_) != kAudioOK) {
            throw ServiceError("microphone_device", "Cannot select the input device",
                               std::string("microphone_select_failed"));
        }
    }
    const InputFormat format = engine->inputFormat();
    auto ingress = AudioIngress::make(format.channels, blocks_, format.sampleRate);
    engine_ = std::move(engine);
    ingress_ = ingress;
    // Tap and change handler share ownership of the ingress and do not touch this object.
    engine_->installTap(2048, [ingress](const TapBuffer& buffer) { ingress->receive(buffer); });
    engine_->setConfigurationChangeHandler([ingress] {
        ingress->fail(ServiceError("audio_device_changed", "Microphone device configuration changed; restart capture",
                                   std::string("microphone_changed")));
    });

    std::string message;
    const AudioStatus status = engine_->start(message);
    if (status != kAudioOK || isCancelled()) {
        // When the start failed and the task was cancelled as well, the engine's status decides
        // which error is reported.
        std::exception_ptr error =
            status != kAudioOK
                ? std::make_exception_ptr(ServiceError("audio_engine", message, std::nullopt,
                                                       ServiceError::Arguments{{"operation", "start_engine"},
                                                                               {"status", std::to_string(status)}}))
                : std::make_exception_ptr(TaskCancelled());
        closeEngine();
        ingress->fail(error);
        std::rethrow_exception(error);
    }
}

// Requires a non-null engine_. The tap goes before the engine stops, and the reset lets stop() see
// that nothing is left to close.
void MicrophoneCapture::closeEngine() {
    engine_->removeTap();
    engine_->stop();
    engine_.reset();
}

Async<void> MicrophoneCapture::stop() {
    co_await switchTo(main_);
    if (ended_) co_return;
    // Set before the suspension below, so a second stop() that runs meanwhile returns at once.
    ended_ = true;
    if (engine_) {
        // Cleared first, so closing the engine cannot be reported through it as a device change.
        engine_->setConfigurationChangeHandler(nullptr);
        closeEngine();
    }
    if (ingress_) {
        co_await ingress_->finish();
        ingress_.reset();
    }
    // Comes after the ingress has finished, so the stream ends behind its last blocks.
    blocks_.finish();
}

} // namespace TavikServices
